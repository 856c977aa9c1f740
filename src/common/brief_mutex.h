// A mutex for critical sections of a few microseconds, taken by threads that
// each serve many connections: a waiter spins briefly before it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kelm {

// Tells the processor that this thread is spinning on a value another
// thread will change, so that it yields its core's shared resources.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins for up to `kBriefSpin`, calling attempt() between pauses; true once
// it succeeds, false when the time is up.
inline constexpr std::chrono::microseconds kBriefSpin{10};
template <typename Attempt>
bool spin_briefly(Attempt&& attempt) {
  const auto until = std::chrono::steady_clock::now() + kBriefSpin;
  do {
    for (int i = 0; i < 16; ++i) {
      spin_pause();
      if (attempt()) return true;
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Going to sleep in the kernel and being woken costs more than a section this
// short, and an event-loop thread asleep on a lock also stalls every other
// connection it serves. So a thread that finds the mutex held spins for up to
// kBriefSpin, watching `held_` (a hint kept beside the mutex, so that spinners read
// a shared cache line instead of bouncing it with failed exchanges), and only
// then waits in the kernel. Meets the Lockable requirements.
class BriefMutex {
 public:
  void lock() {
    if (try_lock()) return;
    if (spin_briefly([&] { return !held_.load(std::memory_order_relaxed) && try_lock(); })) return;
    mu_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  std::mutex mu_;
  std::atomic<bool> held_{false};
};

// The same for a reader-writer lock whose writers each hold it for a few
// microseconds: a writer or reader that finds it taken spins before it
// sleeps. `writing_` is the hint that a writer holds it. Meets the
// SharedLockable requirements.
class BriefSharedMutex {
 public:
  void lock() {
    if (try_lock()) return;
    if (spin_briefly([&] { return !writing_.load(std::memory_order_relaxed) && try_lock(); }))
      return;
    mu_.lock();
    writing_.store(true, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    writing_.store(true, std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    writing_.store(false, std::memory_order_relaxed);
    mu_.unlock();
  }
  void lock_shared() {
    if (mu_.try_lock_shared()) return;
    if (spin_briefly(
            [&] { return !writing_.load(std::memory_order_relaxed) && mu_.try_lock_shared(); }))
      return;
    mu_.lock_shared();
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> writing_{false};
};

}  // namespace kelm

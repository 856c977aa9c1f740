// A mutex for critical sections of a few microseconds, taken by threads that
// each serve many connections: a waiter spins briefly before it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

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

// Going to sleep in the kernel and being woken costs more than a section this
// short, and an event-loop thread asleep on a lock also stalls every other
// connection it serves. So a thread that finds the mutex held spins for up to
// kSpin, watching `held_` (a hint kept beside the mutex, so that spinners read
// a shared cache line instead of bouncing it with failed exchanges), and only
// then waits in the kernel. Meets the Lockable requirements.
class BriefMutex {
 public:
  static constexpr std::chrono::microseconds kSpin{10};

  void lock() {
    if (try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
      for (int i = 0; i < 16; ++i) {
        spin_pause();
        if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
      }
    } while (std::chrono::steady_clock::now() < until);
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

}  // namespace kelm

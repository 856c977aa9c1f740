// A small value read on every request and replaced by every write, read
// without a lock: readers never make a writer wait, nor a writer a reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/brief_mutex.h"

namespace kelm {

// A sequence lock over a trivially copyable value. A reader copies the value
// and copies it again if a writer moved the sequence meanwhile; a write bumps
// the sequence to odd, replaces the words, and bumps it to even. Under a
// reader-writer lock, every write waited for the readers in its section and
// every reader for the writer, and with a write per request both sides spent
// their time asleep in the kernel.
//
// Thread safety: load() from any thread at any time; store() calls must be
// serialised by the caller (a writer's own mutex). The value's bytes are kept
// in atomic words, so a reader racing a writer reads torn words only to throw
// them away.
template <typename T>
class SeqLocked {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr size_t kWords = (sizeof(T) + 7) / 8;
  using Words = std::array<uint64_t, kWords>;

 public:
  SeqLocked() { store(T{}); }
  SeqLocked(const SeqLocked&) = delete;
  SeqLocked& operator=(const SeqLocked&) = delete;

  T load() const {
    Words w;
    for (;;) {
      const uint64_t before = seq_.load(std::memory_order_acquire);
      if ((before & 1) != 0) {
        spin_pause();
        continue;
      }
      for (size_t i = 0; i < kWords; ++i) w[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) break;
    }
    T out;
    std::memcpy(static_cast<void*>(&out), w.data(), sizeof(T));
    return out;
  }

  void store(const T& v) {
    Words w{};
    std::memcpy(w.data(), &v, sizeof(T));
    const uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(w[i], std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace kelm

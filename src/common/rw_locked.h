// A value behind its own reader-writer lock, for state that many threads
// read and a few replace.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kelm {

// A value behind its own reader-writer lock. Critical sections are a copy or
// a small fold, so the lock is never held across I/O.
template <typename T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T v) : value_(std::move(v)) {}

  T get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lock(mu_);
    value_ = std::move(v);
  }
  template <typename F>
  auto with_read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const T&>(value_));
  }
  template <typename F>
  auto with_write(F&& f) {
    std::unique_lock lock(mu_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace kelm

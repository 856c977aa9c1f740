// The bytes that all PostgreSQL connections hold of input that has begun to
// arrive but is not whole yet (a start-up packet, a password, a message),
// counted against one bound for the process. Without it, clients that send
// most of a large message and stop could hold any amount of memory between
// them.
//
// InputBudget is shared by every connection of a listener, on every loop: its
// one counter is atomic. An InputCharge belongs to one connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace kelm::pgwire {

class InputBudget {
 public:
  explicit InputBudget(size_t limit) : limit_(limit) {}
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // Counts `bytes` more as held, unless the total would then pass the limit:
  // then counts nothing and returns false.
  bool take(size_t bytes) noexcept {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  size_t limit() const noexcept { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// The bytes one connection has counted against a budget (none: nothing is
// counted and every charge succeeds); given back when dropped.
class InputCharge {
 public:
  explicit InputCharge(InputBudget* budget = nullptr) : budget_(budget) {}
  InputCharge(InputCharge&& o) noexcept : budget_(o.budget_), bytes_(std::exchange(o.bytes_, 0)) {}
  InputCharge& operator=(InputCharge&& o) noexcept {
    if (this != &o) {
      set(0);
      budget_ = o.budget_;
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~InputCharge() { set(0); }

  // Makes the charge `bytes`; false, leaving it as it was, when the budget
  // cannot take the difference.
  bool set(size_t bytes) noexcept {
    if (budget_ != nullptr) {
      if (bytes > bytes_) {
        if (!budget_->take(bytes - bytes_)) return false;
      } else {
        budget_->give(bytes_ - bytes);
      }
    }
    bytes_ = bytes;
    return true;
  }
  size_t bytes() const noexcept { return bytes_; }
  const InputBudget* budget() const noexcept { return budget_; }

 private:
  InputBudget* budget_;
  size_t bytes_ = 0;
};

}  // namespace kelm::pgwire

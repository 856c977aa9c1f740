#include "common/statement_guard.h"

#include "common/error.h"

namespace kelm {

StatementGuard::StatementGuard(const StatementLimits& limits, const std::atomic<bool>* client_gone)
    : limits_(limits), client_gone_(client_gone) {
  if (limits_.timeout.count() > 0) {
    deadline_ = std::chrono::steady_clock::now() + limits_.timeout;
  }
}

void StatementGuard::charge(size_t bytes) {
  size_t now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now > limits_.memory_bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    throw Error::format(ErrorKind::OverBudget,
                        "statement exceeds its memory budget of {} bytes (set by {})",
                        limits_.memory_bytes, limits_.memory_setting);
  }
}

void StatementGuard::release(size_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

void StatementGuard::check() {
  if (cancelled()) {
    throw Error("canceling statement: its client has gone", ErrorKind::Cancelled);
  }
  if (limits_.timeout.count() > 0 && (ticks_.fetch_add(1, std::memory_order_relaxed) & 255) == 0 &&
      std::chrono::steady_clock::now() >= deadline_) {
    throw Error("canceling statement due to statement timeout", ErrorKind::Cancelled);
  }
}

}  // namespace kelm

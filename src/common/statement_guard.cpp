#include "common/statement_guard.h"

#include <time.h>

#include "common/error.h"

namespace kelm {

namespace {

// The monotonic clock as of the last kernel tick. Reading it costs a few
// nanoseconds, so every check may read it: a statement whose rows each take
// long (a costly pattern over a large text) still stops soon after its time
// is up, rather than after the next few hundred rows.
std::chrono::nanoseconds coarse_now() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

StatementGuard::StatementGuard(const StatementLimits& limits, const std::atomic<bool>* client_gone)
    : limits_(limits), client_gone_(client_gone) {
  if (limits_.timeout.count() > 0) {
    deadline_ = coarse_now() + limits_.timeout;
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
  if (limits_.timeout.count() > 0 && coarse_now() >= deadline_) {
    throw Error("canceling statement due to statement timeout", ErrorKind::Cancelled);
  }
}

}  // namespace kelm

// What one statement may use while it runs: a memory budget that the code
// holding rows and bytes charges as it grows, a deadline, and a stop flag that
// another thread sets when the statement's client has gone. Checks are
// cooperative: long loops call check(), holders call charge() and release().
//
// One guard belongs to one statement. charge(), release() and check() are
// called from the thread running the statement (and the threads it fans out
// to: the counters are atomic); cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelm {

struct StatementLimits {
  // Bytes a statement may hold at once (rows of joins, sorts, groups,
  // aggregates, set operations and its answer waiting to be sent).
  size_t memory_bytes = size_t{256} << 20;
  // Zero: no time limit.
  std::chrono::milliseconds timeout{0};
  // The setting that changes memory_bytes, named in the budget's message
  // (a literal: a guard copies the limits for every statement).
  std::string_view memory_setting = "KELMD_PG_STATEMENT_MEMORY";
};

class StatementGuard {
 public:
  // `client_gone`, when given, is the connection's flag that its client has
  // left: it outlives the guard and, once set, stops the statement as
  // cancel() does.
  explicit StatementGuard(const StatementLimits& limits,
                          const std::atomic<bool>* client_gone = nullptr);
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;

  // Counts `bytes` more as held; throws Error(ErrorKind::OverBudget), naming
  // the budget and its setting, once the total passes the budget.
  void charge(size_t bytes);
  // Gives back bytes charged before.
  void release(size_t bytes) noexcept;
  size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  size_t budget() const noexcept { return limits_.memory_bytes; }

  // Throws Error(ErrorKind::Cancelled) when the statement was cancelled or
  // its time is up. Cheap enough to call for every row: the clock it reads
  // is the kernel's tick count, not the processor's counter.
  void check();
  // The statement's client is gone: the next check() throws.
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept {
    return cancelled_.load(std::memory_order_relaxed) ||
           (client_gone_ != nullptr && client_gone_->load(std::memory_order_relaxed));
  }

 private:
  StatementLimits limits_;
  // On the coarse monotonic clock, which steps every few milliseconds.
  std::chrono::nanoseconds deadline_{0};
  std::atomic<size_t> held_{0};
  std::atomic<bool> cancelled_{false};
  const std::atomic<bool>* client_gone_;
};

// Holds `bytes` charged to a guard (which may be null) for its own lifetime.
class Charge {
 public:
  Charge() = default;
  Charge(StatementGuard* guard, size_t bytes) : guard_(guard) { add(bytes); }
  ~Charge() {
    if (guard_ != nullptr) guard_->release(bytes_);
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  // Gives back everything held so far; the charge stays usable.
  void clear() noexcept {
    if (guard_ != nullptr) guard_->release(bytes_);
    bytes_ = 0;
  }
  void add(size_t bytes) {
    if (guard_ == nullptr) return;
    guard_->charge(bytes);
    bytes_ += bytes;
  }

 private:
  StatementGuard* guard_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace kelm

/*
 * Grants the lock by updating readers_ or writer_ under mu_, either at once in try_take or on
 * behalf of queued waiters in grant_waiting. A released lock is handed over before its waiters
 * wake, so a woken waiter already owns it and only wraps it in a guard. Each release calls
 * grant_waiting, which is what keeps the queue moving.
 */
#include "server/rwlock.h"

#include <vector>

namespace kelm::server {

namespace asio = boost::asio;

bool RwLock::try_take(bool write) {
  if (!queue_.empty() || writer_) return false;
  if (write) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  {
    std::lock_guard lk(mu_);
    if (try_take(false)) co_return ReadGuard(this);
  }
  // The mutex was dropped after the first attempt, so async_acquire tries again under it before
  // queueing.
  co_await async_acquire(false, asio::use_awaitable);
  co_return ReadGuard(this);
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  {
    std::lock_guard lk(mu_);
    if (try_take(true)) co_return WriteGuard(this);
  }
  co_await async_acquire(true, asio::use_awaitable);
  co_return WriteGuard(this);
}

void RwLock::block_until_granted(bool write) {
  std::unique_lock lk(mu_);
  if (try_take(write)) return;
  bool granted = false;
  queue_.emplace_back(write, &granted);
  // The flag lives in this stack frame, which stays put until the flag is set under mu_. The
  // predicate also absorbs wake-ups meant for other waiters.
  cv_.wait(lk, [&] { return granted; });
}

RwLock::ReadGuard RwLock::read_blocking() {
  block_until_granted(false);
  return ReadGuard(this);
}

void RwLock::unlock_shared() {
  std::unique_lock lk(mu_);
  --readers_;
  grant_waiting(lk);
}

void RwLock::unlock() {
  std::unique_lock lk(mu_);
  writer_ = false;
  grant_waiting(lk);
}

void RwLock::grant_waiting(std::unique_lock<std::mutex>& lk) {
  if (writer_ || queue_.empty()) return;
  std::vector<Waiter> woken;
  // With two readers, a writer and a reader queued, both leading readers enter and the last one
  // stays behind the writer.
  if (queue_.front().write) {
    if (readers_ != 0) return;
    writer_ = true;
    woken.push_back(std::move(queue_.front()));
    queue_.pop_front();
  } else {
    // Every reader up to the next waiting writer goes in together.
    while (!queue_.empty() && !queue_.front().write) {
      ++readers_;
      woken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  bool any_blocking = false;
  for (auto& w : woken) {
    if (w.granted) {
      *w.granted = true;
      any_blocking = true;
    }
  }
  lk.unlock();
  if (any_blocking) cv_.notify_all();
  for (auto& w : woken) {
    if (!w.handler) continue;
    // Wrapped: posting an any_completion_handler as it is copies it through
    // the same self-wrapping path as its move assignment.
    asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }
}

}  // namespace kelm::server

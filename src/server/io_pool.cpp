#include "server/io_pool.h"

#include <sched.h>

#include <algorithm>

namespace kelm::server {

namespace {
using Clock = std::chrono::steady_clock;
// The first window a loop polls for once its gaps turn short.
constexpr Clock::duration kFirstWindow = std::chrono::microseconds(20);
}  // namespace

IoPool::IoPool(size_t threads, std::chrono::microseconds max_poll)
    : max_poll_(max_poll),
      pollers_allowed_(static_cast<int>(std::thread::hardware_concurrency() / 4)) {
  threads = std::max<size_t>(1, threads);
  loops_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([this, l] { run(*l); });
  }
}

void IoPool::run(Loop& loop) {
  if (max_poll_ <= Clock::duration::zero() || pollers_allowed_ <= 0) {
    loop.ioc.run();
    return;
  }
  // The loop polls for `window` before it sleeps. A wait that ended within
  // the longest window would have been caught by polling longer, so the
  // window doubles; a longer one means the gaps are long and it halves, to
  // nothing in a few rounds. Time a handler runs counts as waiting here,
  // which errs towards polling less.
  Clock::duration window = Clock::duration::zero();
  while (!loop.ioc.stopped()) {
    if (loop.ioc.poll() != 0) continue;
    Clock::duration polled = Clock::duration::zero();
    if (window > Clock::duration::zero()) {
      Poll p = poll_for(loop, window);
      if (p == Poll::Ran) continue;
      if (p == Poll::Idle) polled = window;
    }
    const Clock::time_point slept = Clock::now();
    loop.ioc.run_one();
    const Clock::duration waited = Clock::now() - slept + polled;
    if (waited <= max_poll_) {
      window = window == Clock::duration::zero() ? kFirstWindow : std::min(window * 2, max_poll_);
    } else {
      window /= 2;
      if (window < kFirstWindow) window = Clock::duration::zero();
    }
  }
}

IoPool::Poll IoPool::poll_for(Loop& loop, Clock::duration window) {
  if (polling_.fetch_add(1, std::memory_order_relaxed) >= pollers_allowed_) {
    polling_.fetch_sub(1, std::memory_order_relaxed);
    return Poll::Refused;
  }
  bool ran = false;
  const Clock::time_point until = Clock::now() + window;
  while (!ran && !loop.ioc.stopped() && Clock::now() < until) {
    ran = loop.ioc.poll() != 0;
    // Another thread ready on this core goes first.
    if (!ran) ::sched_yield();
  }
  polling_.fetch_sub(1, std::memory_order_relaxed);
  return ran ? Poll::Ran : Poll::Idle;
}

IoPool::~IoPool() {
  stop();
  join();
}

IoPool::Executor IoPool::next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->ioc.get_executor();
}

void IoPool::stop() {
  for (auto& l : loops_) l->ioc.stop();
}

void IoPool::join() {
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

}  // namespace kelm::server

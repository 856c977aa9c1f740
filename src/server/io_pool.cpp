#include "server/io_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace kelm::server {

namespace {
using Clock = std::chrono::steady_clock;
// The first window a loop polls for once its gaps turn short.
constexpr Clock::duration kFirstWindow = std::chrono::microseconds(20);
}  // namespace

IoPool::IoPool(size_t threads, std::chrono::microseconds max_poll, size_t solo)
    : shared_(std::max<size_t>(1, threads)),
      max_poll_(max_poll),
      pollers_allowed_(static_cast<int>(std::thread::hardware_concurrency() / 4)) {
  loops_.reserve(shared_ + solo);
  for (size_t i = 0; i < shared_ + solo; ++i) loops_.push_back(std::make_unique<Loop>());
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
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % shared_;
  return loops_[i]->ioc.get_executor();
}

IoPool::Seat IoPool::seat(Placement placement) {
  // Two callers at once may both find the same loop empty and both take
  // it; the one that loses seats its connection there anyway, which only
  // costs that pair some waiting.
  if (placement == Placement::AloneFirst) {
    for (auto& l : loops_) {
      int none = 0;
      if (l->seats.compare_exchange_strong(none, 1, std::memory_order_relaxed))
        return Seat(l.get());
    }
  }
  // Ties between the shared loops go round, so that an even load stays even.
  const size_t from = next_.fetch_add(1, std::memory_order_relaxed);
  Loop* best = nullptr;
  int fewest = 0;
  for (size_t k = 0; k < shared_; ++k) {
    Loop* l = loops_[(from + k) % shared_].get();
    const int n = l->seats.load(std::memory_order_relaxed);
    if (best == nullptr || n < fewest) {
      best = l;
      fewest = n;
    }
  }
  best->seats.fetch_add(1, std::memory_order_relaxed);
  return Seat(best);
}

IoPool::Seat::~Seat() {
  if (loop_ != nullptr) loop_->seats.fetch_sub(1, std::memory_order_relaxed);
}

IoPool::Seat::Seat(Seat&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)) {}

IoPool::Seat& IoPool::Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    if (loop_ != nullptr) loop_->seats.fetch_sub(1, std::memory_order_relaxed);
    loop_ = std::exchange(o.loop_, nullptr);
  }
  return *this;
}

IoPool::Executor IoPool::Seat::executor() const {
  return loop_->ioc.get_executor();
}

std::optional<IoPool::Seated> IoPool::seat(boost::asio::ip::tcp::socket&& accepted,
                                           Placement placement, boost::system::error_code& ec) {
  Seat place = seat(placement);
  boost::asio::ip::tcp::socket moved(place.executor());
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (!ec) {
    const auto fd = accepted.release(ec);
    if (!ec) {
      moved.assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (ec) return std::nullopt;
  return Seated{std::move(place), std::move(moved)};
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

#include "server/io_pool.h"

#include <algorithm>

namespace kelm::server {

IoPool::IoPool(size_t threads) {
  threads = std::max<size_t>(1, threads);
  loops_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([l] { l->ioc.run(); });
  }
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

#include "engine/own_files.h"

#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelm::fsutil {
namespace {

// Gives the calling thread a file table of its own holding a copy of
// standard input, output and error only: no other handle of the process is
// copied, so none (a client's socket above all) stays open because of it.
// ThreadSanitizer tracks handles by number for the whole process, and would
// take two threads' own handles of one number for one shared handle: under
// it the threads keep the shared table.
#if defined(__SANITIZE_THREAD__)
constexpr bool kOwnTables = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kOwnTables = false;
#else
constexpr bool kOwnTables = true;
#endif
#else
constexpr bool kOwnTables = true;
#endif

void own_file_table() noexcept {
#if defined(__linux__) && defined(CLOSE_RANGE_UNSHARE)
  // A kernel without it leaves the thread on the shared table.
  if (kOwnTables) (void)::close_range(3, ~0U, CLOSE_RANGE_UNSHARE);
#endif
}

}  // namespace

void for_each_with_own_files(size_t count, size_t piece,
                             const std::function<void(size_t begin, size_t end)>& fn) {
  if (count == 0) return;
  piece = std::max<size_t>(piece, 1);
  const size_t pieces = (count - 1) / piece + 1;
  const size_t workers =
      std::min(pieces, static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));

  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::exception_ptr first;  // guarded by mu
  auto run_pieces = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t p = next.fetch_add(1, std::memory_order_relaxed);
      if (p >= pieces) return;
      try {
        fn(p * piece, std::min(count, (p + 1) * piece));
      } catch (...) {
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([&] {
        own_file_table();
        run_pieces();
      });
    } catch (const std::system_error&) {
      break;  // as many threads as the system gives
    }
  }
  // With no thread of its own at all, the pass runs here, on the shared
  // table: fn opens its own handles either way.
  if (threads.empty()) run_pieces();
  for (std::thread& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace kelm::fsutil

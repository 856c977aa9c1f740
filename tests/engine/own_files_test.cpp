#include "engine/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/error.h"
#include "engine/fsutil.h"
#include "support/tempdir.h"

namespace kelm::fsutil {
namespace {

TEST(OwnFiles, EveryItemOnceInWholePieces) {
  struct Case {
    size_t count, piece;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{5, 0}, Case{1000, 7}, Case{1000, 5000}}) {
    std::vector<std::atomic<int>> seen(c.count);
    std::atomic<size_t> calls{0};
    for_each_with_own_files(c.count, c.piece, [&](size_t begin, size_t end) {
      ++calls;
      ASSERT_LT(begin, end);
      ASSERT_LE(end, c.count);
      for (size_t i = begin; i != end; ++i) ++seen[i];
    });
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << c.count << " " << i;
    const size_t piece = c.piece == 0 ? 1 : c.piece;
    EXPECT_EQ(calls.load(), (c.count + piece - 1) / piece) << c.count;
  }
}

TEST(OwnFiles, FirstFailureThrownAndLaterPiecesSkipped) {
  // The first piece fails at once; every other one takes a millisecond, so
  // that all of them would take over a second on any number of threads.
  std::atomic<size_t> ran{0};
  EXPECT_THROW(for_each_with_own_files(10000, 1,
                                       [&](size_t begin, size_t) {
                                         ++ran;
                                         if (begin == 0) throw std::runtime_error("piece 0");
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 1000u);
}

// A worker opens and closes in a table of its own: a handle of the process
// means nothing there, and what a worker leaves open goes with it.
TEST(OwnFiles, WorkersHaveTablesOfTheirOwn) {
  kelm::test::TempDir dir;
  Fd outside = open_file(dir.path() / "outside", O_RDWR | O_CREAT);
  write_file(dir.path() / "inside", "x");
  std::atomic<int> visible{0};
  std::atomic<int> left_open{-1};
  for_each_with_own_files(1, 1, [&](size_t, size_t) {
    if (::fcntl(outside.get(), F_GETFD) != -1 || errno != EBADF) ++visible;
    left_open = ::open((dir.path() / "inside").c_str(), O_RDONLY | O_CLOEXEC);
  });
  EXPECT_EQ(visible.load(), 0);
  ASSERT_GE(left_open.load(), 0);
  // In the process, the worker's number is free or names another file.
  struct stat inside, there;
  ASSERT_EQ(::stat((dir.path() / "inside").c_str(), &inside), 0);
  if (::fstat(left_open.load(), &there) == 0) EXPECT_NE(there.st_ino, inside.st_ino);
}

}  // namespace
}  // namespace kelm::fsutil

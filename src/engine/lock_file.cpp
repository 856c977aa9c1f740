#include "engine/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/fsutil.h"

namespace kelm::db {

namespace fs = std::filesystem;

void LockFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Takes the folder's exclusive advisory lock, or refuses an open that would
// let two engines work on the same files unaware of each other.
LockFile take_lock(const fs::path& dir) {
  fs::path lock_path = dir / "LOCK";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno);
  LockFile lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Best effort: the lock itself is what guards the folder; the pid is a
    // hint for whoever is refused.
    std::string pid = std::to_string(::getpid()) + "\n";
    (void)::ftruncate(fd, 0);
    (void)::pwrite(fd, pid.data(), pid.size(), 0);
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    return lock;
  }
  std::string text;
  if (!fsutil::try_read_file(lock_path, text) || !unicode::is_valid_utf8(text)) text.clear();
  std::string_view holder = unicode::trim(text);
  std::string pid_part = holder.empty() ? std::string() : fmt::format(" (pid {})", holder);
  lock.close();
  throw Error(fmt::format(
      "data directory {} is locked by another process{} — refusing a split-brain open: a second "
      "engine on the same files cannot see this process's writes (invisible sessions, CAS "
      "races). Stop the other process, or set KELM_SHARED_OPEN=1 only if you accept that risk.",
      quote_debug(dir.string()), pid_part));
}

}  // namespace kelm::db

#include "engine/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "common/error.h"

namespace kelm::fsutil {

void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Fd try_open(const std::filesystem::path& path, int flags, unsigned mode) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

Fd open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  Fd fd = try_open(path, flags, mode);
  if (!fd) throw os_error(errno);
  return fd;
}

namespace {

// Reads the rest of `fd` into `out` from its byte `got` on, growing it by
// doubling, and cuts it to what was read. Throws std::bad_alloc.
bool read_rest(int fd, std::string& out, size_t got) {
  for (;;) {
    if (got == out.size()) out.resize(std::max<size_t>(out.size() * 2, 4096));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

bool read_all(int fd, std::string& out) noexcept {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.clear();
  try {
    // One byte more than the size, so that a file that has not grown is
    // read in one call and the next one confirms its end.
    out.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536);
    return read_rest(fd, out, 0);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

}  // namespace

bool try_read_file(const std::filesystem::path& path, std::string& out) noexcept {
  Fd fd = try_open(path, O_RDONLY);
  if (!fd) return false;
  return read_all(fd.get(), out);
}

namespace {

// Not noting the read time is allowed only to a file's owner; others open as
// usual (learnt once).
std::atomic<bool> g_noatime_refused{false};

int open_unnoted(int dir, const char* name) {
  int fd;
#ifdef O_NOATIME
  if (!g_noatime_refused.load(std::memory_order_relaxed)) {
    do {
      fd = ::openat(dir, name, O_RDONLY | O_NOATIME | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EPERM) return fd;
    g_noatime_refused.store(true, std::memory_order_relaxed);
  }
#endif
  do {
    fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// One open, the reads and one close; the size is not asked for. Most such
// files are small, so a buffer on the stack takes them in one read, and the
// next read confirms the end.
bool try_read_file_at(int dir, const char* name, std::string& out) noexcept {
  Fd fd(open_unnoted(dir, name));
  if (!fd) return false;
  char first[16 << 10];
  size_t got = 0;
  try {
    for (;;) {
      ssize_t n = ::read(fd.get(), first + got, sizeof first - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == sizeof first) {
        // Larger than the buffer: the rest goes straight into `out`.
        out.assign(first, got);
        return read_rest(fd.get(), out, got);
      }
    }
    out.assign(first, got);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  std::string out;
  if (!try_read_file(path, out)) throw os_error(errno);
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  pwrite_all(fd.get(), bytes, 0);
  if (::close(fd.release()) != 0 && errno != EINTR) throw os_error(errno);
}

void pwrite_all(int fd, std::string_view bytes, uint64_t offset) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) throw os_error(EIO);
    p += n;
    left -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void pread_exact(int fd, char* buf, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) throw Error("failed to fill whole buffer");
    buf += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void sync_fd(int fd, bool fast) {
#ifdef __APPLE__
  if (!fast) {
    int rc;
    do {
      rc = ::fcntl(fd, F_FULLFSYNC);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw os_error(errno);
    return;
  }
#else
  (void)fast;
#endif
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw os_error(errno);
}

void sync_filesystem(const std::filesystem::path& path) {
  Fd fd = open_file(path, O_RDONLY | O_DIRECTORY);
#ifdef __linux__
  if (::syncfs(fd.get()) != 0) throw os_error(errno);
#else
  ::sync();
#endif
}

void sync_dir(const std::filesystem::path& dir) noexcept {
  Fd fd = try_open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  try {
    sync_fd(fd.get());
  } catch (...) {
  }
}

}  // namespace kelm::fsutil

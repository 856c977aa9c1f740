#include "engine/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool try_read_file(const std::filesystem::path& path, std::string& out) noexcept {
  Fd fd = try_open(path, O_RDONLY);
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  out.clear();
  try {
    if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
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

void sync_dir(const std::filesystem::path& dir) noexcept {
  Fd fd = try_open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  try {
    sync_fd(fd.get());
  } catch (...) {
  }
}

}  // namespace kelm::fsutil

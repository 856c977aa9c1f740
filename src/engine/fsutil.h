// Small POSIX file helpers shared by the on-disk stores: an owning file
// descriptor, whole-file reads and writes, positional reads and a durable
// sync that retries on EINTR. Failures throw kelm::os_error(errno).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelm::fsutil {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; throws os_error on failure.
Fd open_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);
// The same, returning an empty Fd and leaving errno set on failure.
Fd try_open(const std::filesystem::path& path, int flags, unsigned mode = 0666) noexcept;

// Reads the whole file.
std::string read_file(const std::filesystem::path& path);
// Reads the whole file; false (errno set) on failure.
bool try_read_file(const std::filesystem::path& path, std::string& out) noexcept;
// Reads the whole file `name` of the folder open as `dir`, a file that never
// changes once written (a stored object): opened without noting the read
// time where the file's owner may, which would otherwise write the inode
// back on the first read after the write. False (errno set) on failure.
bool try_read_file_at(int dir, const char* name, std::string& out) noexcept;
// Creates or truncates `path` and writes `bytes`; nothing is synced.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` at `offset` (pwrite, retried on EINTR and short writes).
void pwrite_all(int fd, std::string_view bytes, uint64_t offset);
// Reads exactly `len` bytes at `offset` (pread, retried on EINTR); an early
// end of file throws "failed to fill whole buffer".
void pread_exact(int fd, char* buf, size_t len, uint64_t offset);

// fsync, repeated while it fails with EINTR. On macOS F_FULLFSYNC unless
// `fast` (plain fsync). Throws os_error.
void sync_fd(int fd, bool fast = false);
// Writes back everything cached for the file system that holds `path`
// (syncfs; a whole-system sync where that is missing). Throws os_error.
void sync_filesystem(const std::filesystem::path& path);
// Syncs a folder so that a rename or removal inside it lasts; failures are
// ignored.
void sync_dir(const std::filesystem::path& dir) noexcept;

}  // namespace kelm::fsutil

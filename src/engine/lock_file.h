// The LOCK file of a database folder: the exclusive advisory lock that keeps
// two engines from working on the same files unaware of each other.
#pragma once

#include <filesystem>
#include <utility>

namespace kelm::db {

// The open LOCK file holding the folder's exclusive advisory lock; closing it
// gives the lock up. Empty after a shared opening and for a file-less Db.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile() { close(); }
  LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockFile& operator=(LockFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool held() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Takes the exclusive lock of the folder `dir` (writing this process's id
// into LOCK), or throws the refusal naming the holder's id when another
// process has it.
LockFile take_lock(const std::filesystem::path& dir);

}  // namespace kelm::db

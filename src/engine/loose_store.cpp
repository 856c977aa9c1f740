#include "engine/loose_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/error.h"
#include "common/hex.h"
#include "common/unicode.h"
#include "engine/fsutil.h"
#include "engine/own_files.h"

namespace kelm::store {

namespace fs = std::filesystem;

// ---- listing ----

namespace {

bool is_dot(std::string_view name) {
  return name == "." || name == "..";
}

// Whether the entry is itself a folder (a link to one is not); an entry whose
// type cannot be read is not.
bool is_dir_entry(int dir_fd, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The listed text of the entry `raw` of the object folder named `folder`
// (as text), or nullopt for an entry that is not listed.
std::optional<std::string> entry_text(const std::string& folder, std::string_view raw) {
  if (is_dot(raw)) return std::nullopt;
  if (raw.ends_with(".tmp")) return std::nullopt;  // the lossy text ends the same way
  std::string hash;
  if (unicode::is_valid_utf8(raw)) {
    hash.reserve(folder.size() + raw.size());
    hash.append(folder).append(raw);
  } else {
    hash = folder + unicode::lossy_utf8(raw);
  }
  return hash;
}

}  // namespace

LooseWalk::LooseWalk(const fs::path& objects_dir, bool only_two_byte_folders)
    : only_two_byte_folders_(only_two_byte_folders), outer_(::opendir(objects_dir.c_str())) {}

LooseWalk::~LooseWalk() {
  if (inner_ != nullptr) ::closedir(inner_);
  if (outer_ != nullptr) ::closedir(outer_);
}

std::optional<std::string> LooseWalk::next() {
  for (;;) {
    if (inner_ != nullptr) {
      while (const dirent* e = ::readdir(inner_)) {
        if (auto hash = entry_text(folder_, e->d_name)) return hash;
      }
      ::closedir(inner_);
      inner_ = nullptr;
    }
    if (outer_ == nullptr) return std::nullopt;
    const dirent* e = ::readdir(outer_);
    if (e == nullptr) {
      ::closedir(outer_);
      outer_ = nullptr;
      return std::nullopt;
    }
    std::string_view raw(e->d_name);
    if (is_dot(raw) || !is_dir_entry(::dirfd(outer_), *e)) continue;
    folder_ = unicode::lossy_utf8(raw);
    if (only_two_byte_folders_ && folder_.size() != 2) continue;
    int fd = ::openat(::dirfd(outer_), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    inner_ = ::fdopendir(fd);
    if (inner_ == nullptr) ::close(fd);
  }
}

std::vector<std::string> LooseStore::list(bool only_two_byte_folders,
                                          std::atomic<int>* failure) const {
  std::vector<char> marks;
  return list(only_two_byte_folders, failure, nullptr, marks);
}

std::vector<std::string> LooseStore::list(bool only_two_byte_folders, std::atomic<int>* failure,
                                          const FolderFn& fn, std::vector<char>& marks) const {
  std::vector<std::string> out;
  marks.clear();
  DIR* outer = ::opendir(dir_.c_str());
  if (outer == nullptr) {
    if (failure != nullptr && errno != ENOENT) failure->store(errno);
    return out;
  }
  auto failed = [&](int err) {
    int none = 0;
    if (failure != nullptr) failure->compare_exchange_strong(none, err);
  };
  struct Folder {
    std::string raw;
    std::string text;
    std::vector<std::string> entries;
    std::vector<char> marks;
  };
  std::vector<Folder> folders;
  while (const dirent* e = ::readdir(outer)) {
    std::string_view raw(e->d_name);
    if (is_dot(raw) || !is_dir_entry(::dirfd(outer), *e)) continue;
    std::string text = unicode::lossy_utf8(raw);
    if (only_two_byte_folders && text.size() != 2) continue;
    folders.push_back(Folder{std::string(raw), std::move(text), {}});
  }
  ::closedir(outer);
  // The folders are listed (and handed to fn) on threads with file tables of
  // their own, which open each folder by its path.
  fsutil::for_each_with_own_files(folders.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i != end; ++i) {
      Folder& f = folders[i];
      int fd = ::open((dir_ / f.raw).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        failed(errno);
        continue;
      }
      DIR* inner = ::fdopendir(fd);
      if (inner == nullptr) {
        failed(errno);
        ::close(fd);
        continue;
      }
      while (const dirent* e = ::readdir(inner)) {
        if (auto h = entry_text(f.text, e->d_name)) f.entries.push_back(std::move(*h));
      }
      ::closedir(inner);
      if (fn) {
        f.marks.assign(f.entries.size(), 0);
        fn(f.entries, f.marks);
      }
    }
  });
  size_t total = 0;
  for (const Folder& f : folders) total += f.entries.size();
  out.reserve(total);
  if (fn) marks.reserve(total);
  for (Folder& f : folders) {
    for (std::string& h : f.entries) out.push_back(std::move(h));
    marks.insert(marks.end(), f.marks.begin(), f.marks.end());
  }
  return out;
}

namespace {

#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
// How an unnamed file gets its name: by its descriptor (needs a recent kernel
// or the right to search any folder), else through /proc.
enum : int { kLinkUnknown, kLinkByDescriptor, kLinkByProc, kLinkUnsupported };
std::atomic<int> g_link_mode{kLinkUnknown};

// An unnamed file of the folder open as `dir`, open for writing; -1 with
// errno set on failure, and the link mode set to unsupported when the file
// system has no unnamed files.
int make_unnamed(int dir) {
  int raw;
  do {
    raw = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    g_link_mode.store(kLinkUnsupported, std::memory_order_relaxed);
  return raw;
}

// One attempt of LooseStore::link, filling `fd` when it is open, else a file
// it makes in `dir` and leaves there: true when linked, false when the name
// was taken; nullopt with `err` 0 when this file system cannot do it, with
// the errno in `err` when it failed.
std::optional<bool> link_once(int dir, const char* name, std::string_view bytes, fsutil::Fd& fd,
                              int& err) {
  err = 0;
  const int mode = g_link_mode.load(std::memory_order_relaxed);
  if (mode == kLinkUnsupported) return std::nullopt;
  if (!fd) fd = fsutil::Fd(make_unnamed(dir));
  if (!fd) {
    if (g_link_mode.load(std::memory_order_relaxed) != kLinkUnsupported) err = errno;
    return std::nullopt;
  }
  try {
    fsutil::pwrite_all(fd.get(), bytes, 0);
  } catch (const Error&) {
    err = errno != 0 ? errno : EIO;
    return std::nullopt;
  }
  int rc = -1;
  if (mode != kLinkByProc) {
    rc = ::linkat(fd.get(), "", dir, name, AT_EMPTY_PATH);
    if (rc == 0 || errno == EEXIST) {
      if (mode == kLinkUnknown) g_link_mode.store(kLinkByDescriptor, std::memory_order_relaxed);
    } else if (mode == kLinkUnknown && (errno == ENOENT || errno == EPERM)) {
      g_link_mode.store(kLinkByProc, std::memory_order_relaxed);
    }
  }
  if (rc != 0 && errno != EEXIST && g_link_mode.load(std::memory_order_relaxed) == kLinkByProc) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
    rc = ::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", X_OK) != 0) {
      g_link_mode.store(kLinkUnsupported, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  if (rc == 0) return true;
  if (errno == EEXIST) return false;  // stored already (or something else is there)
  err = errno;
  return std::nullopt;
}
#endif

}  // namespace

#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
// Making the file is the dearest step of storing an object on most file
// systems (a new inode), and it needs nothing the write brings: a helper
// thread keeps a few unnamed files made in the objects folder while the
// writers wait on their clients, and a writer that finds none ready makes its
// own. A spare has no name, so no reader or listing ever sees it, and one
// left open at a crash is freed by the file system. The helper also closes
// the files once they are linked: their bytes and name are in place by then,
// and the close costs the writer a system call more.
class LooseStore::Spares {
 public:
  explicit Spares(fs::path dir) : dir_(std::move(dir)) {}
  ~Spares() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (int fd : ready_) ::close(fd);
    for (int fd : spent_) ::close(fd);
  }
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  // A spare for the caller to fill, link and retire, or -1 when none is
  // ready. The first call starts the helper.
  int take() {
    if (g_link_mode.load(std::memory_order_relaxed) == kLinkUnsupported) return -1;
    int fd = -1;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        started_ = true;
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // No helper: every writer makes its own file.
        }
      }
      if (!ready_.empty()) {
        fd = ready_.back();
        ready_.pop_back();
      }
      if (idle_ && ready_.size() <= kLow) {
        idle_ = false;
        wake = true;
      }
    }
    if (wake) wake_.notify_one();
    return fd;
  }

  // Takes a file the caller is done with, linked or not, to be closed by the
  // helper (at once when too many wait, or when there is no helper).
  void retire(fsutil::Fd fd) {
    if (!fd) return;
    std::lock_guard lock(mu_);
    if (thread_.joinable() && spent_.size() < kMaxSpent) spent_.push_back(fd.release());
  }

 private:
  // Spares kept, and the count at which the helper makes more: it wakes
  // once per several writes, not for each.
  static constexpr size_t kKeep = 32;
  static constexpr size_t kLow = 16;
  static constexpr size_t kMaxSpent = 64;

  void run() {
    fsutil::Fd dir;
    std::unique_lock lock(mu_);
    for (;;) {
      idle_ = true;
      wake_.wait(lock, [&] { return stop_ || !idle_; });
      if (stop_) return;
      size_t want = kKeep - std::min(kKeep, ready_.size());
      std::vector<int> spent;
      spent.swap(spent_);
      lock.unlock();
      for (int fd : spent) ::close(fd);
      std::vector<int> made;
      if (!dir) dir = fsutil::Fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      while (dir && made.size() < want) {
        int fd = make_unnamed(dir.get());
        if (fd >= 0) {
          made.push_back(fd);
          continue;
        }
        // Tried again at the next wake: the folder may be made, or made
        // again, by then.
        dir.reset();
      }
      lock.lock();
      ready_.insert(ready_.end(), made.begin(), made.end());
      if (g_link_mode.load(std::memory_order_relaxed) == kLinkUnsupported) {
        for (int fd : ready_) ::close(fd);
        ready_.clear();
        return;
      }
    }
  }

  const fs::path dir_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<int> ready_;  // guarded by mu_
  std::vector<int> spent_;  // guarded by mu_
  bool idle_ = true;        // the helper waits for a wake; guarded by mu_
  bool stop_ = false;       // guarded by mu_
  bool started_ = false;    // guarded by mu_
  std::thread thread_;      // started by the first take, under mu_
};
#else
class LooseStore::Spares {
 public:
  explicit Spares(const fs::path&) {}
  int take() { return -1; }
  void retire(fsutil::Fd) {}
};
#endif

// ---- the store ----

LooseStore::LooseStore(fs::path objects_dir)
    : dir_(std::move(objects_dir)), spares_(std::make_unique<Spares>(dir_)) {
  for (std::atomic<int>& f : folders_) f.store(kUnopened, std::memory_order_relaxed);
}

LooseStore::~LooseStore() {
  for (std::atomic<int>& f : folders_) {
    int fd = f.load(std::memory_order_relaxed);
    if (fd >= 0) ::close(fd);
  }
  for (int fd : retired_) ::close(fd);
}

fs::path LooseStore::path(const fs::path& objects_dir, std::string_view hash) {
  fs::path p = objects_dir;
  p /= hash.substr(0, 2);
  p /= hash.substr(2);
  return p;
}

namespace {

// A handle on the folder `dir` for opening the files in it; -1 with errno
// set on failure.
int open_folder(const fs::path& dir) {
#ifdef O_PATH
  return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

}  // namespace

int LooseStore::folder(std::string_view hash, bool create, int stale) const {
  // Listings hand out any name found in the folders; only a hash has a slot.
  if (!hex::is_hash64(hash)) return -1;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::atomic<int>& slot = folders_[static_cast<size_t>(digit(hash[0]) * 16 + digit(hash[1]))];
  int fd = slot.load(std::memory_order_acquire);
  if (fd >= 0 && fd != stale) return fd;
  std::lock_guard lock(open_mu_);
  fd = slot.load(std::memory_order_acquire);
  if (fd >= 0 && fd != stale) return fd;
  if (fd >= 0) {
    retired_.push_back(fd);
    slot.store(kUnopened, std::memory_order_release);
  }
  fs::path dir = dir_ / hash.substr(0, 2);
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return -1;
  }
  fd = open_folder(dir);
  if (fd >= 0) slot.store(fd, std::memory_order_release);
  return fd;
}

namespace {

// Whether the folder open as `dir` has been removed meanwhile.
bool folder_removed(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 && st.st_nlink == 0;
}

// The entry name of `hash` in its folder, H[2..64], as a C string.
struct EntryName {
  explicit EntryName(std::string_view hash) {
    std::memcpy(text, hash.data() + 2, 62);
    text[62] = '\0';
  }
  char text[63];
};

}  // namespace

std::optional<bool> LooseStore::link(int dir, std::string_view hash, std::string_view bytes) const {
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  const EntryName name(hash);
  for (bool again = true;; again = false) {
    int err = 0;
    fsutil::Fd file(spares_->take());
    std::optional<bool> linked = link_once(dir, name.text, bytes, file, err);
    spares_->retire(std::move(file));
    if (linked || err == 0) return linked;
    // A folder removed since it was opened is made and opened again.
    if (again && folder_removed(dir)) {
      dir = folder(hash, true, dir);
      if (dir < 0) return std::nullopt;
      continue;
    }
    throw os_error(err);
  }
#else
  (void)dir;
  (void)hash;
  (void)bytes;
  return std::nullopt;
#endif
}

bool LooseStore::write(std::string_view hash, std::string_view bytes) const {
  if (int dir = folder(hash, true); dir >= 0) {
    if (std::optional<bool> linked = link(dir, hash, bytes)) return *linked;
  }
  fs::path dir = dir_ / hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw os_error(ec.value());
  fs::path file = dir / hash.substr(2);
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) return false;  // stored already (or something else is there)
  // Each writer has its own temporary file: two writers of the same object
  // sharing one would truncate each other's bytes under the final name.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = file;
  tmp += fmt::format(".{:x}-{:x}.tmp", static_cast<unsigned>(::getpid()),
                     counter.fetch_add(1, std::memory_order_relaxed));
  try {
    fsutil::write_file(tmp, bytes);
  } catch (const Error&) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw os_error(err);
  }
  return true;
}

void LooseStore::put_all(
    std::span<const std::pair<std::string_view, std::string_view>> objects) const {
  const size_t n = objects.size();
  std::vector<char> created(n, 0);
  std::vector<std::exception_ptr> errors(n);
  auto store_one = [&](size_t i) {
    try {
      created[i] = write(objects[i].first, objects[i].second) ? 1 : 0;
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  // A few objects stay on this thread; the pool's hand-off costs more.
  if (n < 32) {
    for (size_t i = 0; i < n; ++i) store_one(i);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) store_one(i);
    });
  }
  auto failed =
      std::find_if(errors.begin(), errors.end(), [](const auto& e) { return e != nullptr; });
  if (failed == errors.end()) return;
  // Take back what this call wrote, so that no reader and no later scan finds
  // a part of a write that was refused.
  std::unordered_set<std::string> folders;
  for (size_t i = 0; i < n; ++i) {
    if (!created[i]) continue;
    fs::path file = path(dir_, objects[i].first);
    if (::unlink(file.c_str()) == 0) folders.insert(file.parent_path().native());
  }
  for (const std::string& f : folders) fsutil::sync_dir(f);
  std::rethrow_exception(*failed);
}

bool LooseStore::Reader::read(std::string_view hash, std::string& bytes) {
  const EntryName name(hash);
  for (bool again = true;; again = false) {
    if (!folder_ || hash[0] != open_[0] || hash[1] != open_[1]) {
      folder_ = fsutil::Fd(open_folder(dir_ / hash.substr(0, 2)));
      if (!folder_) return false;
      open_ = {hash[0], hash[1]};
    }
    if (fsutil::try_read_file_at(folder_.get(), name.text, bytes)) return true;
    // The folder may have been removed, and made again, since it was opened.
    if (!again || errno != ENOENT || !folder_removed(folder_.get())) return false;
    folder_.reset();
  }
}

std::string LooseStore::read(std::string_view hash) const {
  std::string bytes;
  read(hash, bytes);
  return bytes;
}

void LooseStore::read(std::string_view hash, std::string& bytes) const {
  bool ok;
  if (int dir = folder(hash, false); dir >= 0) {
    const EntryName name(hash);
    ok = fsutil::try_read_file_at(dir, name.text, bytes);
    // The folder may have been removed, and made again, since it was opened.
    if (!ok && errno == ENOENT && folder_removed(dir)) {
      int again = folder(hash, false, dir);
      if (again >= 0 && again != dir) ok = fsutil::try_read_file_at(again, name.text, bytes);
      if (again < 0) errno = ENOENT;
    }
  } else {
    ok = fsutil::try_read_file(path(dir_, hash), bytes);
  }
  if (!ok) {
    Error e = os_error(errno);
    e.context(fmt::format("read object {}", hash));
    throw e;
  }
}

}  // namespace kelm::store

#include "engine/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "common/error.h"
#include "common/hex.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/fsutil.h"

namespace kelm::store {

namespace fs = std::filesystem;

void check_hash(std::string_view hash) {
  if (hex::is_hash64(hash)) return;
  if (hash.size() <= 2) {
    throw Error(fmt::format("invalid object hash (too short): {}", quote_debug(hash)));
  }
  throw Error(
      fmt::format("invalid object hash (not 64 lowercase hex digits): {}", quote_debug(hash)));
}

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

// A walk over objects/<folder>/<entry>, one entry at a time. A folder that
// cannot be opened, and anything after a failed read of a folder, is skipped.
struct HashList::Walk {
  bool only_two_byte_folders = false;
  DIR* outer = nullptr;
  DIR* inner = nullptr;
  std::string folder;

  explicit Walk(const fs::path& dir, bool two_byte)
      : only_two_byte_folders(two_byte), outer(::opendir(dir.c_str())) {}
  ~Walk() {
    if (inner != nullptr) ::closedir(inner);
    if (outer != nullptr) ::closedir(outer);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  std::optional<std::string> next() {
    for (;;) {
      if (inner != nullptr) {
        while (const dirent* e = ::readdir(inner)) {
          if (auto hash = entry_text(folder, e->d_name)) return hash;
        }
        ::closedir(inner);
        inner = nullptr;
      }
      if (outer == nullptr) return std::nullopt;
      const dirent* e = ::readdir(outer);
      if (e == nullptr) {
        ::closedir(outer);
        outer = nullptr;
        return std::nullopt;
      }
      std::string_view raw(e->d_name);
      if (is_dot(raw) || !is_dir_entry(::dirfd(outer), *e)) continue;
      folder = unicode::lossy_utf8(raw);
      if (only_two_byte_folders && folder.size() != 2) continue;
      int fd = ::openat(::dirfd(outer), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      inner = ::fdopendir(fd);
      if (inner == nullptr) ::close(fd);
    }
  }
};

namespace {

// The whole walk at once, with the folders listed in parallel: the same
// entries in the same order as a HashList::Walk over `dir`.
// A folder that cannot be opened is skipped, unless `failure` is given: the
// first such errno is then left there (a missing `dir` is an empty store).
std::vector<std::string> walk_all(const fs::path& dir, bool only_two_byte_folders,
                                  std::atomic<int>* failure = nullptr) {
  std::vector<std::string> out;
  DIR* outer = ::opendir(dir.c_str());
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
  };
  std::vector<Folder> folders;
  while (const dirent* e = ::readdir(outer)) {
    std::string_view raw(e->d_name);
    if (is_dot(raw) || !is_dir_entry(::dirfd(outer), *e)) continue;
    std::string text = unicode::lossy_utf8(raw);
    if (only_two_byte_folders && text.size() != 2) continue;
    folders.push_back(Folder{std::string(raw), std::move(text), {}});
  }
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, folders.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
          Folder& f = folders[i];
          int fd = ::openat(::dirfd(outer), f.raw.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        }
      });
  ::closedir(outer);
  size_t total = 0;
  for (const Folder& f : folders) total += f.entries.size();
  out.reserve(total);
  for (Folder& f : folders) {
    for (std::string& h : f.entries) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

HashList::HashList() = default;
HashList::HashList(std::vector<std::string> snapshot) : snapshot_(std::move(snapshot)) {}
HashList::HashList(const fs::path& objects_dir)
    : walk_(std::make_unique<Walk>(objects_dir, false)) {}
HashList::HashList(HashList&&) noexcept = default;
HashList& HashList::operator=(HashList&&) noexcept = default;
HashList::~HashList() = default;

std::optional<std::string> HashList::next() {
  if (walk_) return walk_->next();
  if (pos_ < snapshot_.size()) return std::move(snapshot_[pos_++]);
  return std::nullopt;
}

// ---- the store ----

ObjectStore ObjectStore::in_memory() {
  ObjectStore s;
  s.objects_dir_ = fs::path(std::string(kMemoryDir));
  s.memory_ = std::make_shared<MemoryMap>();
  return s;
}

struct ObjectStore::Folders {
  static constexpr int kUnopened = -1;
  std::array<std::atomic<int>, 256> fds;
  std::mutex open_mu;  // one opening at a time, so that no handle is opened twice
  // Handles of folders that were removed while open. Another thread may
  // still be using one, so they are closed only with the store.
  std::vector<int> retired;  // guarded by open_mu

  Folders() {
    for (std::atomic<int>& f : fds) f.store(kUnopened, std::memory_order_relaxed);
  }
  ~Folders() {
    for (std::atomic<int>& f : fds) {
      int fd = f.load(std::memory_order_relaxed);
      if (fd >= 0) ::close(fd);
    }
    for (int fd : retired) ::close(fd);
  }
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
};

ObjectStore::ObjectStore(fs::path objects_dir, std::shared_ptr<segment::SegmentStore> segments,
                         std::optional<Dek> dek)
    : objects_dir_(std::move(objects_dir)),
      segments_(std::move(segments)),
      dek_(dek),
      folders_(std::make_shared<Folders>()) {}

int ObjectStore::folder(std::string_view hash, bool create, int stale) const {
  // Listings hand out any name found in the folders; only a hash has a slot.
  if (!folders_ || !hex::is_hash64(hash)) return -1;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::atomic<int>& slot = folders_->fds[static_cast<size_t>(digit(hash[0]) * 16 + digit(hash[1]))];
  int fd = slot.load(std::memory_order_acquire);
  if (fd >= 0 && fd != stale) return fd;
  std::lock_guard lock(folders_->open_mu);
  fd = slot.load(std::memory_order_acquire);
  if (fd >= 0 && fd != stale) return fd;
  if (fd >= 0) {
    folders_->retired.push_back(fd);
    slot.store(Folders::kUnopened, std::memory_order_release);
  }
  fs::path dir = objects_dir_ / hash.substr(0, 2);
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return -1;
  }
#ifdef O_PATH
  fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  if (fd >= 0) slot.store(fd, std::memory_order_release);
  return fd;
}

fs::path ObjectStore::loose_path(std::string_view hash) const {
  fs::path p = objects_dir_;
  p /= hash.substr(0, 2);
  p /= hash.substr(2);
  return p;
}

std::string ObjectStore::encode(Node& node) const {
  node.hash.clear();
  std::string body;
  encode_body(body, node);
  if (dek_) body = encrypt(*dek_, body);
  node.hash = blake2b(body);
  return body;
}

std::string ObjectStore::write(Node& node) const {
  std::string body = encode(node);
  put_bytes(node.hash, body);
  return node.hash;
}

void ObjectStore::put_all(
    std::span<const std::pair<std::string_view, std::string_view>> objects) const {
  if (memory_) {
    for (const auto& [hash, bytes] : objects) put_bytes(hash, bytes);
    return;
  }
  if (segments_) {
    segments_->append_all(objects);
    return;
  }
  const size_t n = objects.size();
  std::vector<char> created(n, 0);
  std::vector<std::exception_ptr> errors(n);
  auto store_one = [&](size_t i) {
    try {
      created[i] = write_loose(objects[i].first, objects[i].second) ? 1 : 0;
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
    fs::path path = loose_path(objects[i].first);
    if (::unlink(path.c_str()) == 0) folders.insert(path.parent_path().native());
  }
  for (const std::string& f : folders) fsutil::sync_dir(f);
  std::rethrow_exception(*failed);
}

void ObjectStore::put_bytes(std::string_view hash, std::string_view bytes) const {
  if (memory_) {
    if (!memory_->contains(hash))
      memory_->insert(std::string(hash), std::string(bytes));  // first wins
  } else if (segments_) {
    segments_->append(hash, bytes);
  } else {
    write_loose(hash, bytes);
  }
}

namespace {

#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
// How an unnamed file gets its name: by its descriptor (needs a recent kernel
// or the right to search any folder), else through /proc.
enum : int { kLinkUnknown, kLinkByDescriptor, kLinkByProc, kLinkUnsupported };
std::atomic<int> g_link_mode{kLinkUnknown};

// One attempt of ObjectStore::link_loose: true when linked, false when the
// name was taken; nullopt with `err` 0 when this file system cannot do it,
// with the errno in `err` when it failed.
std::optional<bool> link_once(int dir, const char* name, std::string_view bytes, int& err) {
  err = 0;
  const int mode = g_link_mode.load(std::memory_order_relaxed);
  if (mode == kLinkUnsupported) return std::nullopt;
  int raw;
  do {
    raw = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  fsutil::Fd fd(raw);
  if (!fd) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      g_link_mode.store(kLinkUnsupported, std::memory_order_relaxed);
      return std::nullopt;
    }
    err = errno;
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

// Whether the folder open as `dir` has been removed meanwhile.
bool folder_removed(int dir) {
  struct stat st;
  return ::fstat(dir, &st) == 0 && st.st_nlink == 0;
}

}  // namespace

std::optional<bool> ObjectStore::link_loose(int dir, std::string_view hash,
                                            std::string_view bytes) const {
#if defined(O_TMPFILE) && defined(AT_EMPTY_PATH)
  char name[63];
  std::memcpy(name, hash.data() + 2, 62);
  name[62] = '\0';
  for (bool again = true;; again = false) {
    int err = 0;
    std::optional<bool> linked = link_once(dir, name, bytes, err);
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

bool ObjectStore::write_loose(std::string_view hash, std::string_view bytes) const {
  if (int dir = folder(hash, true); dir >= 0) {
    if (std::optional<bool> linked = link_loose(dir, hash, bytes)) return *linked;
  }
  fs::path dir = objects_dir_ / hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw os_error(ec.value());
  fs::path path = dir / hash.substr(2);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;  // stored already (or something else is there)
  // Each writer has its own temporary file: two writers of the same object
  // sharing one would truncate each other's bytes under the final name.
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".{:x}-{:x}.tmp", static_cast<unsigned>(::getpid()),
                     counter.fetch_add(1, std::memory_order_relaxed));
  try {
    fsutil::write_file(tmp, bytes);
  } catch (const Error&) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw os_error(err);
  }
  return true;
}

std::string ObjectStore::read_loose(std::string_view hash) const {
  std::string bytes;
  bool ok;
  if (int dir = folder(hash, false); dir >= 0) {
    char name[63];
    std::memcpy(name, hash.data() + 2, 62);
    name[62] = '\0';
    ok = fsutil::try_read_file_at(dir, name, bytes);
    // The folder may have been removed, and made again, since it was opened.
    if (!ok && errno == ENOENT && folder_removed(dir)) {
      int again = folder(hash, false, dir);
      if (again >= 0 && again != dir) ok = fsutil::try_read_file_at(again, name, bytes);
      if (again < 0) errno = ENOENT;
    }
  } else {
    ok = fsutil::try_read_file(loose_path(hash), bytes);
  }
  if (!ok) {
    Error e = os_error(errno);
    e.context(fmt::format("read object {}", hash));
    throw e;
  }
  return bytes;
}

std::string ObjectStore::read_bytes(std::string_view hash) const {
  if (memory_) {
    std::optional<std::string> bytes = memory_->get(hash);
    if (!bytes) throw Error(fmt::format("object not found in memory: {}", hash));
    return std::move(*bytes);
  }
  if (segments_) {
    if (std::optional<segment::SegmentLocation> loc = segments_->find(hash)) {
      return segments_->read(hash, *loc);
    }
  }
  std::string bytes = read_loose(hash);
  std::string got = blake2b(bytes);
  if (got != hash)
    throw Error(fmt::format("object {} tampered: expected {} got {}", hash, hash, got));
  return bytes;
}

std::shared_ptr<const Node> ObjectStore::read_shared(std::string_view hash) const {
  // Only well-formed hashes are ever cached, so the form is checked on a miss.
  if (cache_) {
    if (std::shared_ptr<const Node> hit = cache_->get(hash)) return hit;
  }
  check_hash(hash);
  std::string bytes = read_bytes(hash);
  auto node = std::make_shared<Node>(decode(bytes, hash));
  if (cache_) cache_->put(node, NodeCache::entry_bytes(*node));
  return node;
}

Node ObjectStore::read_stored(std::string_view hash) const {
  check_hash(hash);
  return decode(read_bytes(hash), hash);
}

Node ObjectStore::read(std::string_view hash) const {
  if (!cache_) return read_stored(hash);
  return *read_shared(hash);
}

void ObjectStore::set_cache(size_t bytes) {
  cache_ = bytes == 0 ? nullptr : std::make_shared<NodeCache>(bytes);
}

Node ObjectStore::decode(std::string_view bytes, std::string_view hash) const {
  Node node;
  if (dek_) {
    std::string plain = decrypt(*dek_, bytes);
    node = with_context("deserialize node", [&] { return decode_body(plain); });
  } else {
    node = with_context("deserialize node", [&] { return decode_body(bytes); });
  }
  if (node.hash.empty()) node.hash = hash;
  return node;
}

void ObjectStore::check_key(std::string_view name) const {
  if (memory_) return;
  constexpr size_t kTries = 16;
  std::vector<std::string> sample;
  if (segments_) {
    segments_->for_each_hash([&](const std::string& h) {
      if (sample.size() < kTries) sample.push_back(h);
    });
  }
  for (HashList loose(objects_dir_); sample.size() < kTries;) {
    std::optional<std::string> h = loose.next();
    if (!h) break;
    sample.push_back(std::move(*h));
  }
  // One intact object that opens proves the key. One that does not may still
  // be damaged inside (a segment record's hash comes from its own bytes), so
  // the key is blamed only when none of them opens.
  bool unopened = false;
  for (const std::string& hash : sample) {
    std::string bytes;
    std::optional<segment::SegmentLocation> loc;
    if (segments_) loc = segments_->find(hash);
    try {
      if (loc) {
        bytes = segments_->read(hash, *loc);
      } else {
        bytes = read_loose(hash);
        if (blake2b(bytes) != hash) continue;
      }
    } catch (const std::exception&) {
      continue;
    }
    try {
      (void)decode(bytes, hash);
      return;
    } catch (const std::exception&) {
      unopened = true;
    }
  }
  if (unopened) {
    if (dek_) {
      throw Error::format(
          "database {} cannot be opened: its stored objects do not open with the configured key "
          "— the key (KELM_TMK) is wrong, or the database was written without one",
          quote_debug(unicode::lossy_utf8(name)));
    }
    throw Error::format(
        "database {} cannot be opened: its stored objects are sealed and no key is configured — "
        "the key (KELM_TMK) is missing",
        quote_debug(unicode::lossy_utf8(name)));
  }
}

HashList ObjectStore::all_hashes() const {
  if (!memory_ && !segments_) return HashList(objects_dir_);
  return HashList(list_all().hashes);
}

ObjectStore::Listing ObjectStore::list_all() const {
  return list_all(nullptr);
}

ObjectStore::Listing ObjectStore::list_all(std::atomic<int>* failure) const {
  Listing out;
  if (memory_) {
    memory_->for_each([&](const std::string& k, const std::string&) { out.hashes.push_back(k); });
    return out;
  }
  if (!segments_) {
    out.hashes = walk_all(objects_dir_, false, failure);
    return out;
  }
  // Objects in segment files come in file order, so that a pass over them
  // reads each file front to back. Index keys are unique; a loose object is
  // listed unless the index holds it too, and once even when two file names
  // read as the same text.
  std::vector<segment::SegmentStore::Entry> entries = segments_->entries_in_file_order();
  out.hashes.reserve(entries.size());
  out.locations.reserve(entries.size());
  for (segment::SegmentStore::Entry& e : entries) {
    out.hashes.push_back(std::move(e.hash));
    out.locations.emplace_back(e.location);
  }
  entries.clear();
  entries.shrink_to_fit();
  std::unordered_set<std::string> loose;
  for (std::string& h : walk_all(objects_dir_, true, failure)) {
    if (segments_->contains(h) || !loose.insert(h).second) continue;
    out.hashes.push_back(std::move(h));
    out.locations.emplace_back(std::nullopt);
  }
  return out;
}

// ---- bulk loose reads ----

LooseReader::LooseReader(const ObjectStore& store) : store_(store) {
  for (std::atomic<int>& f : folders_) f.store(kUnopened, std::memory_order_relaxed);
}

LooseReader::~LooseReader() {
  for (std::atomic<int>& f : folders_) {
    int fd = f.load(std::memory_order_relaxed);
    if (fd >= 0) ::close(fd);
  }
}

int LooseReader::folder(std::string_view hash) const {
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::atomic<int>& slot = folders_[static_cast<size_t>(digit(hash[0]) * 16 + digit(hash[1]))];
  int fd = slot.load(std::memory_order_acquire);
  if (fd != kUnopened) return fd;
  fs::path dir = store_.objects_dir_ / hash.substr(0, 2);
#ifdef O_PATH
  int opened = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  int opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  int want = opened >= 0 ? opened : kUnavailable;
  int expected = kUnopened;
  if (slot.compare_exchange_strong(expected, want, std::memory_order_acq_rel)) return want;
  if (opened >= 0) ::close(opened);  // another reader opened it first
  return expected;
}

Node LooseReader::read(std::string_view hash) const {
  check_hash(hash);
  if (store_.memory_ || (store_.segments_ && store_.segments_->contains(hash))) {
    return store_.read(hash);
  }
  int dir = folder(hash);
  if (dir < 0) return store_.read(hash);

  char name[63];
  std::memcpy(name, hash.data() + 2, 62);
  name[62] = '\0';
  auto fail = [&] {
    Error e = os_error(errno);
    e.context(fmt::format("read object {}", hash));
    return e;
  };
  fsutil::Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) throw fail();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw fail();
  // Room for one byte more than the size: a file that has not grown is read
  // in one call, and the next one confirms its end.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  std::string sum = blake2b(bytes);
  if (sum != hash)
    throw Error(fmt::format("object {} tampered: expected {} got {}", hash, hash, sum));
  return store_.decode(bytes, hash);
}

std::vector<std::pair<bool, std::string>> ObjectStore::verify_all() const {
  // A store that cannot be listed in full is not a clean one: that is a
  // failure, never an empty or partial pass.
  std::atomic<int> failure{0};
  std::vector<std::string> hashes = list_all(&failure).hashes;
  if (int err = failure.load(); err != 0) {
    throw Error::format("cannot list the stored objects: {}", os_error(err).message());
  }
  std::vector<char> ok(hashes.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, hashes.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        try {
                          (void)read_stored(hashes[i]);
                          ok[i] = 1;
                        } catch (const std::exception&) {
                          ok[i] = 0;
                        }
                      }
                    });
  std::vector<std::pair<bool, std::string>> out;
  out.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) out.emplace_back(ok[i] != 0, std::move(hashes[i]));
  return out;
}

}  // namespace kelm::store

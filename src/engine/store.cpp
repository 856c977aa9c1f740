#include "engine/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::string name_text(const fs::path& p) {
  return unicode::lossy_utf8(p.filename().native());
}

bool is_dir_entry(const fs::directory_entry& e) {
  std::error_code ec;
  fs::file_status st = e.symlink_status(ec);
  return !ec && st.type() == fs::file_type::directory;
}

}  // namespace

// A walk over objects/<folder>/<entry>, one entry at a time.
struct HashList::Walk {
  bool only_two_byte_folders = false;
  fs::directory_iterator outer;
  fs::directory_iterator inner;
  std::string folder;
  bool in_folder = false;

  explicit Walk(const fs::path& dir, bool two_byte) : only_two_byte_folders(two_byte) {
    std::error_code ec;
    outer = fs::directory_iterator(dir, ec);
    if (ec) outer = fs::directory_iterator();
  }

  std::optional<std::string> next() {
    std::error_code ec;
    for (;;) {
      if (in_folder) {
        while (inner != fs::directory_iterator()) {
          std::string name = name_text(inner->path());
          inner.increment(ec);
          if (ec) inner = fs::directory_iterator();
          if (name.ends_with(".tmp")) continue;
          return folder + name;
        }
        in_folder = false;
      }
      if (outer == fs::directory_iterator()) return std::nullopt;
      fs::directory_entry entry = *outer;
      outer.increment(ec);
      if (ec) outer = fs::directory_iterator();
      if (!is_dir_entry(entry)) continue;
      folder = name_text(entry.path());
      if (only_two_byte_folders && folder.size() != 2) continue;
      inner = fs::directory_iterator(entry.path(), ec);
      if (ec) continue;
      in_folder = true;
    }
  }
};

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

ObjectStore::ObjectStore(fs::path objects_dir, std::shared_ptr<segment::SegmentStore> segments,
                         std::optional<Dek> dek)
    : objects_dir_(std::move(objects_dir)), segments_(std::move(segments)), dek_(dek) {}

fs::path ObjectStore::loose_path(std::string_view hash) const {
  fs::path p = objects_dir_;
  p /= hash.substr(0, 2);
  p /= hash.substr(2);
  return p;
}

std::string ObjectStore::write(Node& node) const {
  node.hash.clear();
  std::string body;
  encode_body(body, node);
  if (dek_) body = encrypt(*dek_, body);
  std::string h = blake2b(body);
  put_bytes(h, body);
  node.hash = h;
  return h;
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

void ObjectStore::write_loose(std::string_view hash, std::string_view bytes) const {
  fs::path dir = objects_dir_ / hash.substr(0, 2);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw os_error(ec.value());
  fs::path path = dir / hash.substr(2);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;  // stored already (or something else is there)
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
}

std::string ObjectStore::read_loose(std::string_view hash) const {
  std::string bytes;
  if (!fsutil::try_read_file(loose_path(hash), bytes)) {
    Error e = os_error(errno);
    e.context(fmt::format("read object {}", hash));
    throw e;
  }
  return bytes;
}

Node ObjectStore::read(std::string_view hash) const {
  check_hash(hash);
  if (memory_) {
    std::optional<std::string> bytes = memory_->get(hash);
    if (!bytes) throw Error(fmt::format("object not found in memory: {}", hash));
    return decode(*bytes, hash);
  }
  if (segments_) {
    if (std::optional<segment::SegmentLocation> loc = segments_->find(hash)) {
      std::string bytes = segments_->read(hash, *loc);
      return decode(bytes, hash);
    }
  }
  std::string bytes = read_loose(hash);
  std::string got = blake2b(bytes);
  if (got != hash)
    throw Error(fmt::format("object {} tampered: expected {} got {}", hash, hash, got));
  return decode(bytes, hash);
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

HashList ObjectStore::all_hashes() const {
  if (memory_) {
    std::vector<std::string> keys;
    memory_->for_each([&](const std::string& k, const std::string&) { keys.push_back(k); });
    return HashList(std::move(keys));
  }
  if (!segments_) return HashList(objects_dir_);
  std::unordered_set<std::string> set;
  segments_->for_each_hash([&](const std::string& h) { set.insert(h); });
  HashList::Walk walk(objects_dir_, true);
  while (auto h = walk.next()) set.insert(std::move(*h));
  std::vector<std::string> out;
  out.reserve(set.size());
  for (auto it = set.begin(); it != set.end();) out.push_back(std::move(set.extract(it++).value()));
  return HashList(std::move(out));
}

std::vector<std::pair<bool, std::string>> ObjectStore::verify_all() const {
  std::vector<std::string> hashes;
  HashList list = all_hashes();
  while (auto h = list.next()) hashes.push_back(std::move(*h));
  std::vector<char> ok(hashes.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, hashes.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        try {
                          (void)read(hashes[i]);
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

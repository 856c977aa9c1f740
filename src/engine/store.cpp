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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_set>

#include "common/crypto.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/loose_store.h"
#include "engine/own_files.h"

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

HashList::HashList() = default;
HashList::HashList(std::vector<std::string> snapshot) : snapshot_(std::move(snapshot)) {}
HashList::HashList(const fs::path& objects_dir)
    : walk_(std::make_unique<LooseWalk>(objects_dir, false)) {}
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
    : objects_dir_(std::move(objects_dir)),
      segments_(std::move(segments)),
      dek_(dek),
      loose_(std::make_shared<LooseStore>(objects_dir_)) {}

fs::path ObjectStore::loose_path(std::string_view hash) const {
  return LooseStore::path(objects_dir_, hash);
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
    // The first copy of an object wins, as in put_bytes.
    auto hash = [&](size_t i) { return objects[i].first; };
    memory_->update_all(
        objects.size(), hash, [&](size_t i) { return std::string(objects[i].first); },
        [&](size_t i, std::string& bytes, bool inserted) {
          if (inserted) bytes.assign(objects[i].second);
        });
    return;
  }
  if (segments_) {
    segments_->append_all(objects);
    return;
  }
  loose_->put_all(objects);
}

void ObjectStore::put_bytes(std::string_view hash, std::string_view bytes) const {
  if (memory_) {
    if (!memory_->contains(hash))
      memory_->insert(std::string(hash), std::string(bytes));  // first wins
  } else if (segments_) {
    segments_->append(hash, bytes);
  } else {
    loose_->write(hash, bytes);
  }
}

std::string ObjectStore::read_bytes(std::string_view hash) const {
  std::string bytes;
  read_bytes(hash, bytes);
  return bytes;
}

void ObjectStore::read_bytes(std::string_view hash, std::string& bytes) const {
  if (memory_) {
    std::optional<std::string> found = memory_->get(hash);
    if (!found) throw Error(fmt::format("object not found in memory: {}", hash));
    bytes = std::move(*found);
    return;
  }
  if (segments_) {
    if (std::optional<segment::SegmentLocation> loc = segments_->find(hash)) {
      bytes = segments_->read(hash, *loc);
      return;
    }
  }
  loose_->read(hash, bytes);
  std::array<char, 64> digits;
  const std::string_view got = hex::encode_hash64(crypto::blake2b512_32(bytes), digits);
  if (got != hash)
    throw Error(fmt::format("object {} tampered: expected {} got {}", hash, hash, got));
}

namespace {

// read_bytes of a loose object through `reader`, on a thread with a file
// table of its own: false when the hash or its object fails.
bool try_read_loose(LooseStore::Reader& reader, const hex::Hash32& raw, std::string_view hash,
                    std::string& bytes) noexcept {
  return reader.read(hash, bytes) && crypto::blake2b512_32(bytes) == raw;
}
bool try_read_loose(LooseStore::Reader& reader, std::string_view hash,
                    std::string& bytes) noexcept {
  const std::optional<hex::Hash32> raw = hex::decode_hash64(hash);
  return raw && try_read_loose(reader, *raw, hash, bytes);
}

}  // namespace

std::shared_ptr<const Node> ObjectStore::read_shared(std::string_view hash) const {
  // Only well-formed hashes are ever cached, so the form is checked on a miss.
  if (cache_) {
    if (std::shared_ptr<const Node> hit = cache_->get(hash)) return hit;
  }
  return load_shared(hash);
}

std::shared_ptr<const Node> ObjectStore::read_shared(const hex::Hash32& hash) const {
  if (cache_) {
    if (std::shared_ptr<const Node> hit = cache_->get(hash)) return hit;
  }
  std::array<char, 64> digits;
  return load_shared(hex::encode_hash64(hash, digits));
}

std::shared_ptr<const Node> ObjectStore::load_shared(std::string_view hash) const {
  check_hash(hash);
  std::string bytes = read_bytes(hash);
  auto node = std::make_shared<Node>(decode(bytes, hash));
  if (cache_) {
    // A cached node is held by many statements, each charging its size:
    // measured once, here.
    node->held.value = node_bytes(*node);
    cache_->put(node, NodeCache::entry_bytes(*node));
  }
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
    segments_->for_each_hash([&](std::string_view h) {
      if (sample.size() < kTries) sample.emplace_back(h);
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
        bytes = loose_->read(hash);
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
    out.hashes = loose_->list(false, failure);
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
  for (std::string& h : loose_->list(true, failure)) {
    if (segments_->contains(h) || !loose.insert(h).second) continue;
    out.hashes.push_back(std::move(h));
    out.locations.emplace_back(std::nullopt);
  }
  return out;
}

bool ObjectStore::try_read_bytes(std::string_view hash, std::string& bytes) const noexcept {
  try {
    check_hash(hash);
    read_bytes(hash, bytes);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ObjectStore::read_all(const Listing& listing, const ReadFn& fn,
                           const std::atomic<bool>* stop) const {
  const std::vector<std::string>& hashes = listing.hashes;
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  // One object on its own, as read_stored reads it, into `bytes`: the room
  // of one task's objects, reused from one to the next.
  auto read_one = [&](size_t pos, std::string& bytes) {
    if (!try_read_bytes(hashes[pos], bytes)) {
      fn(pos, nullptr);
      return;
    }
    const std::string_view view(bytes);
    fn(pos, &view);
  };
  auto read_each = [&](const std::vector<size_t>* positions) {
    const size_t count = positions ? positions->size() : hashes.size();
    if (memory_) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, count),
                        [&](const tbb::blocked_range<size_t>& r) {
                          std::string bytes;
                          for (size_t k = r.begin(); k != r.end(); ++k) {
                            if (stopped()) return;
                            read_one(positions ? (*positions)[k] : k, bytes);
                          }
                        });
      return;
    }
    // Loose files, each opened and closed once: on threads with file tables
    // of their own, which read through folder handles of their own.
    constexpr size_t kPiece = 128;
    fsutil::for_each_with_own_files(count, kPiece, [&](size_t begin, size_t end) {
      LooseStore::Reader reader(*loose_);
      std::string bytes;
      for (size_t k = begin; k != end; ++k) {
        if (stopped()) return;
        const size_t pos = positions ? (*positions)[k] : k;
        if (try_read_loose(reader, hashes[pos], bytes)) {
          const std::string_view view(bytes);
          fn(pos, &view);
        } else {
          fn(pos, nullptr);
        }
      }
    });
  };
  if (!segments_ || listing.locations.empty()) {
    read_each(nullptr);
    return;
  }
  segments_->read_spans(
      listing.locations,
      [&](size_t pos, const std::string_view* payload) {
        if (payload == nullptr) {
          std::string bytes;
          read_one(pos, bytes);
        } else if (segment::SegmentStore::record_matches(hashes[pos], *payload)) {
          fn(pos, payload);
        } else {
          fn(pos, nullptr);
        }
      },
      stop);
  std::vector<size_t> loose;
  for (size_t pos = 0; pos < listing.locations.size(); ++pos) {
    if (!listing.locations[pos]) loose.push_back(pos);
  }
  if (!loose.empty()) read_each(&loose);
}

namespace {

// The names of a verification, looked up by their first two bytes: the
// names of one prefix lie between two entries of the table.
class NameTable {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  explicit NameTable(std::span<const hex::Hash32> names) : names_(names) {
    if (names.empty()) return;
    begin_.resize(kPrefixes + 1);
    size_t i = 0;
    for (size_t p = 0; p < kPrefixes; ++p) {
      begin_[p] = i;
      while (i < names.size() && prefix(names[i]) == p) ++i;
    }
    begin_[kPrefixes] = names.size();
  }

  // The place of `raw` among the names, or kNone.
  size_t find(const hex::Hash32& raw) const {
    if (names_.empty()) return kNone;
    const size_t p = prefix(raw);
    const auto first = names_.begin() + static_cast<ptrdiff_t>(begin_[p]);
    const auto last = names_.begin() + static_cast<ptrdiff_t>(begin_[p + 1]);
    const auto it = std::lower_bound(first, last, raw);
    return it != last && *it == raw ? static_cast<size_t>(it - names_.begin()) : kNone;
  }

 private:
  static constexpr size_t kPrefixes = 1 << 16;
  static size_t prefix(const hex::Hash32& h) { return size_t{h[0]} << 8 | h[1]; }

  std::span<const hex::Hash32> names_;
  std::vector<size_t> begin_;
};

}  // namespace

std::vector<std::pair<bool, std::string>> ObjectStore::verify_all() const {
  std::vector<char> held;
  return verify_all({}, held);
}

std::vector<std::pair<bool, std::string>> ObjectStore::verify_all(
    std::span<const hex::Hash32> names, std::vector<char>& held) const {
  held.assign(names.size(), 0);
  const NameTable table(names);
  auto mark_raw = [&](const hex::Hash32& raw) {
    if (size_t at = table.find(raw); at != NameTable::kNone)
      std::atomic_ref<char>(held[at]).store(1, std::memory_order_relaxed);
  };
  auto mark = [&](const std::string& hash) {
    if (std::optional<hex::Hash32> raw = hex::decode_hash64(hash)) mark_raw(*raw);
  };
  bool marked = false;  // whether the pass looked the names up itself
  auto opens = [&](std::string_view bytes, const std::string& hash) {
    try {
      (void)decode(bytes, hash);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  // A store that cannot be listed in full is not a clean one: that is a
  // failure, never an empty or partial pass.
  std::atomic<int> failure{0};
  auto check_listed = [&] {
    if (int err = failure.load(); err != 0) {
      throw Error::format("cannot list the stored objects: {}", os_error(err).message());
    }
  };
  std::vector<std::string> hashes;
  std::vector<char> ok;
  if (!memory_ && !segments_) {
    // Each folder's objects are read as soon as it is listed, by the thread
    // that listed it, while other folders are still being listed: one pass
    // instead of two. The names are looked up there too, by the raw hash the
    // read's check needs anyway.
    auto read_folder = [&](std::span<const std::string> folder, std::span<char> passed) {
      LooseStore::Reader reader(*loose_);
      std::string bytes;  // reused from one object to the next
      for (size_t k = 0; k != folder.size(); ++k) {
        const std::optional<hex::Hash32> raw = hex::decode_hash64(folder[k]);
        if (!raw) continue;
        mark_raw(*raw);
        if (try_read_loose(reader, *raw, folder[k], bytes)) passed[k] = opens(bytes, folder[k]);
      }
    };
    hashes = loose_->list(false, &failure, read_folder, ok);
    check_listed();
    marked = true;
  } else {
    Listing listing = list_all(&failure);
    check_listed();
    ok.assign(listing.hashes.size(), 0);
    read_all(listing, [&](size_t pos, const std::string_view* bytes) {
      if (bytes != nullptr) ok[pos] = opens(*bytes, listing.hashes[pos]);
    });
    hashes = std::move(listing.hashes);
  }
  // Elsewhere the names are looked up once the objects are read: lookups
  // inside the segments' span reads slow them down more than they cost on
  // their own.
  if (!names.empty() && !marked) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, hashes.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t k = r.begin(); k != r.end(); ++k) mark(hashes[k]);
                      });
  }
  std::vector<std::pair<bool, std::string>> out;
  out.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) out.emplace_back(ok[i] != 0, std::move(hashes[i]));
  return out;
}

}  // namespace kelm::store

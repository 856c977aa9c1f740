// ObjectStore: the content-addressed store of one database's nodes. A node is
// encoded, sealed when the database has a data key, hashed, and kept under
// that hash in one of three back ends fixed at construction: an in-memory map,
// one file per object (objects/<2 hex>/<62 hex>), or segment files.
//
// Thread safety: every operation may run on many threads at once. The memory
// map is a sharded map; loose objects rely on the atomic rename of the file
// system; segment appends serialise inside SegmentStore.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/sharded_map.h"
#include "engine/node.h"
#include "engine/node_cache.h"
#include "engine/seal.h"
#include "engine/segment.h"

namespace kelm::store {

inline constexpr std::string_view kMemoryDir = ":memory:";

// Throws the refusal of a hash text that is not exactly 64 lowercase hex
// digits: "invalid object hash (too short): \"ab\"" for two characters or
// fewer, another message naming the quoted text otherwise.
void check_hash(std::string_view hash);

using MemoryMap = ShardedMap<std::string, std::string, TextHash, TextEqual>;

class LooseStore;
class LooseWalk;

// A one-pass sequence of stored hashes: `while (auto h = list.next()) ...`.
// The loose walk is lazy, so a caller that stops early does not list the
// whole folder; the other back ends hand out a snapshot.
class HashList {
 public:
  HashList();
  explicit HashList(std::vector<std::string> snapshot);
  explicit HashList(const std::filesystem::path& objects_dir);  // lazy loose walk
  HashList(HashList&&) noexcept;
  HashList& operator=(HashList&&) noexcept;
  ~HashList();

  std::optional<std::string> next();

 private:
  std::vector<std::string> snapshot_;
  size_t pos_ = 0;
  std::unique_ptr<LooseWalk> walk_;
};

class ObjectStore {
 public:
  // A store without files: ":memory:", a fresh map, no segments, no key.
  static ObjectStore in_memory();
  // A store on disk; `segments` selects the segment back end for new objects.
  ObjectStore(std::filesystem::path objects_dir, std::shared_ptr<segment::SegmentStore> segments,
              std::optional<Dek> dek);

  ObjectStore(ObjectStore&&) noexcept = default;
  ObjectStore& operator=(ObjectStore&&) noexcept = default;

  // Stores `node` (its hash is emptied first and set to the result) and
  // returns its hash. On a throw nothing of it is stored.
  std::string write(Node& node) const;
  // The stored form of `node`, sealed when there is a key; sets node.hash.
  // Nothing is written.
  std::string encode(Node& node) const;
  // Stores objects from encode, (hash, bytes) each, as one step: when it
  // throws, none of them is left in the store (loose files it wrote are
  // removed, a segment append is cut back). An object stored already stays.
  void put_all(std::span<const std::pair<std::string_view, std::string_view>> objects) const;
  // Stores bytes that are already encoded (and sealed, when there is a key)
  // under `hash` = blake2b(bytes).
  void put_bytes(std::string_view hash, std::string_view bytes) const;

  // The verified node stored under `hash`, with its hash set. Reads go
  // through the store's node cache when it has one.
  Node read(std::string_view hash) const;
  // The same from the stored bytes, whatever the cache holds: what
  // verification reads.
  Node read_stored(std::string_view hash) const;
  // The same as read, shared with the cache rather than copied out of it.
  std::shared_ptr<const Node> read_shared(std::string_view hash) const;
  // The same by the hash's 32 bytes: a cached node is found without its digits.
  std::shared_ptr<const Node> read_shared(const hex::Hash32& hash) const;
  // Keeps decoded nodes in memory, up to about `bytes`; 0 turns that off.
  void set_cache(size_t bytes);
  const NodeCache* cache() const { return cache_.get(); }
  // Opens (when sealed) and decodes stored bytes found under `hash`.
  Node decode(std::string_view bytes, std::string_view hash) const;

  // Every stored hash, in no particular order.
  HashList all_hashes() const;

  // Refuses a store whose objects do not open with its key: one that was
  // sealed and is opened without a key or with another one, or that was
  // written without a key and is opened with one. A few stored objects whose
  // bytes match their hash are tried: one that decodes proves the key, and
  // the key is refused only when none of them does, for one alone may be
  // damaged inside. Objects that fail their hash are tampered, which is for
  // verification to report, and are passed over; so is a store in which no
  // object could be read at all. Throws an error naming the database `name`.
  void check_key(std::string_view name) const;

  // The same hashes as all_hashes, all at once, and for a store with segment
  // files where each one lies: `locations` runs parallel to `hashes`, nullopt
  // for an object kept as a loose file. Empty `locations` otherwise.
  struct Listing {
    std::vector<std::string> hashes;
    std::vector<std::optional<segment::SegmentLocation>> locations;
  };
  Listing list_all() const;
  // Reads the stored bytes of every object of `listing` (from list_all) in
  // parallel, never through the node cache, and calls `fn(pos, &bytes)` with
  // those that pass the proof a read makes, `fn(pos, nullptr)` for those that
  // cannot be read or fail it; pos is the object's place in the listing.
  // Objects in segment files are read span by span in file order, loose ones
  // file by file. Once `*stop` is set, objects not reached yet are passed
  // over without a call.
  using ReadFn = std::function<void(size_t pos, const std::string_view* bytes)>;
  void read_all(const Listing& listing, const ReadFn& fn,
                const std::atomic<bool>* stop = nullptr) const;
  // Reads every listed object back in parallel: (passed, hash), listing order.
  // Throws when the objects cannot all be listed.
  std::vector<std::pair<bool, std::string>> verify_all() const;
  // verify_all that also tells which of `names` (object hashes as their
  // bytes, ascending, no two alike) the listing holds: held[i] for names[i].
  std::vector<std::pair<bool, std::string>> verify_all(std::span<const hex::Hash32> names,
                                                       std::vector<char>& held) const;

  const std::filesystem::path& objects_dir() const { return objects_dir_; }
  bool is_memory() const { return memory_ != nullptr; }
  // The segment back end, or nullptr.
  segment::SegmentStore* segments() const { return segments_.get(); }
  const std::optional<Dek>& dek() const { return dek_; }

  // Loose object path: objects/<H[0..2]>/<H[2..64]>.
  std::filesystem::path loose_path(std::string_view hash) const;

 private:
  ObjectStore() = default;
  // The stored bytes under `hash`, checked against it where the back end
  // does not check them itself.
  std::string read_bytes(std::string_view hash) const;
  // The same into `bytes`, whose room is reused.
  void read_bytes(std::string_view hash, std::string& bytes) const;
  // read_shared after a cache miss: reads, decodes and caches the node.
  std::shared_ptr<const Node> load_shared(std::string_view hash) const;
  // read_bytes of a well-formed hash, as read_stored reads it; false when
  // the hash or its object fails.
  bool try_read_bytes(std::string_view hash, std::string& bytes) const noexcept;
  // list_all that leaves the errno of a folder it could not open in `failure`.
  Listing list_all(std::atomic<int>* failure) const;

  std::filesystem::path objects_dir_;
  std::shared_ptr<MemoryMap> memory_;
  std::shared_ptr<segment::SegmentStore> segments_;
  std::optional<Dek> dek_;
  std::shared_ptr<const LooseStore> loose_;  // stores on disk only
  std::shared_ptr<NodeCache> cache_;
};

}  // namespace kelm::store

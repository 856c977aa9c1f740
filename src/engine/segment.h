// Segment store: objects appended as length-prefixed records to large segment
// files (seg-NNNNNN.dat), each full segment sealed with an index file
// (seg-NNNNNN.idx) that lists where its objects lie. Reads go straight to a
// record through an in-memory index from hash to location.
//
// Thread safety: `active_mu_` guards the active segment (file, id, size)
// and rotation, but no file write: an append reserves its bytes at the end of
// the active file under the mutex and writes them after letting go, so
// appends from many threads reach the file together. An append returns only
// once every append reserved before it in the same file is resolved (written,
// or failed and dealt with), so a crash can only tear records that no caller
// was told are stored, and those lie after every record that one was. The
// mutex is never held across an fsync: a sync works on its own duplicate of
// the descriptor, and a segment left behind by a rotation is sealed (synced,
// its index file written) by the appender that rotated, once its appends are
// resolved. `index_` and `handles_` are sharded maps read without that mutex;
// an index entry is added only after its record is fully written, so a reader
// that finds a location always finds the whole record. Reads use their own
// read-only descriptors and positional reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/brief_mutex.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/sharded_map.h"
#include "engine/node.h"

namespace kelm::segment {

inline constexpr uint64_t kMaxSegmentBytes = 268'435'456;  // 256 MiB
// The recovery scan reads a data file in chunks of this size.
inline constexpr size_t kScanChunkBytes = size_t{4} << 20;  // 4 MiB

struct SegmentLocation {
  uint64_t offset = 0;   // of the payload, 4 bytes after the record start
  uint32_t segment = 0;  // segment id
  uint32_t len = 0;      // payload length
};

// One entry of an index file, or one whole record found by a scan.
struct IdxEntry {
  hex::Hash32 hash;  // the object's hash as its 32 bytes
  uint64_t offset = 0;
  uint32_t len = 0;
};

// Bytes [begin, end) of a data file in which no record could be read, with
// whole records after them: damage inside the file rather than a torn tail.
struct DamagedSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct ScanResult {
  uint64_t valid_end = 0;            // offset after the last whole record
  std::vector<IdxEntry> entries;     // in file order
  std::vector<DamagedSpan> damaged;  // in file order
};

struct SegmentOptions {
  uint64_t max_bytes = kMaxSegmentBytes;
  // Plain fsync instead of the full barrier (db::Options::fast_fsync).
  bool fast_fsync = false;
  // Chunk size of the scans made at opening; tests set it small.
  size_t scan_chunk_bytes = kScanChunkBytes;
};

// "seg-000042.dat" / "seg-000042.idx".
std::string data_file_name(uint32_t id);
std::string idx_file_name(uint32_t id);
// Where the bytes of a damaged span are copied: "seg-000042.dat.181.damaged",
// the offset of the span in decimal. Never read back by the store.
std::string damaged_file_name(uint32_t id, uint64_t offset);

class SegmentStore {
 public:
  // Opens (and recovers) the `segments` folder inside `objects_dir`: loads
  // sealed segments from their index files (rebuilding unusable ones by a
  // scan), cuts a torn tail off the active segment, opens it for appending.
  // Damage inside a data file destroys nothing: the unreadable bytes are
  // copied to a side file (damaged_file_name), the whole records after them
  // stay indexed where they lie, and a damaged active segment is sealed so
  // that appends go on in a fresh one.
  static std::shared_ptr<SegmentStore> open(const std::filesystem::path& objects_dir,
                                            const SegmentOptions& options = {});
  ~SegmentStore();
  SegmentStore(const SegmentStore&) = delete;
  SegmentStore& operator=(const SegmentStore&) = delete;

  // Both take the 64 digits; any other text is not in the index.
  std::optional<SegmentLocation> find(std::string_view hash) const {
    std::optional<hex::Hash32> raw = hex::decode_hash64(hash);
    return raw ? index_.get(*raw) : std::nullopt;
  }
  bool contains(std::string_view hash) const {
    std::optional<hex::Hash32> raw = hex::decode_hash64(hash);
    return raw && index_.contains(*raw);
  }

  // Keeps the object unless the index already holds `hash`. Throws kelm::Error
  // on a failed write (the file is cut back and nothing changes) or for an
  // object of 2^32 bytes or more.
  void append(std::string_view hash, std::string_view bytes);
  // Appends several objects, (hash, bytes) each, as one write: a failure cuts
  // the file back and indexes none of them. Objects the index holds already
  // (or listed twice) are written once at most.
  void append_all(std::span<const std::pair<std::string_view, std::string_view>> objects);

  // Reads the record at `loc` and proves it hashes to `hash`.
  std::string read(std::string_view hash, const SegmentLocation& loc) const;

  // Reads the records at `locations` (nullopt ones are passed over) in
  // parallel, each file front to back in spans of whole records with one
  // positional read per span, and calls `fn(pos, &payload)` for every record,
  // pos being its place in `locations`. The payload is not checked:
  // `record_matches` is the proof read makes. A record its span could not
  // hold (the read failed, the file ends early) gets `fn(pos, nullptr)`, and
  // read() on its own says why. Once `*stop` is set, records not reached yet
  // are passed over without a call.
  using SpanFn = std::function<void(size_t pos, const std::string_view* payload)>;
  void read_spans(const std::vector<std::optional<SegmentLocation>>& locations, const SpanFn& fn,
                  const std::atomic<bool>* stop = nullptr) const;
  static bool record_matches(std::string_view hash, std::string_view bytes);

  // Forces the active data file to stable storage ("fsync active segment").
  void sync();

  // Tests: called with each append's offset just before its bytes are
  // written; an exception it throws is taken for a failed write. Set before
  // any append.
  void set_write_hook_for_test(std::function<void(uint64_t offset)> hook) {
    write_hook_ = std::move(hook);
  }

  // Whether appending `bytes` more could start a new segment, and so seal
  // the active one in the appending thread.
  bool near_full(uint64_t bytes) const;

  // Every hash in the index, in no particular order.
  std::vector<std::string> hashes() const;
  template <typename F>
  void for_each_hash(F&& f) const {
    std::array<char, 64> digits;
    index_.for_each(
        [&](const hex::Hash32& h, const SegmentLocation&) { f(hex::encode_hash64(h, digits)); });
  }
  // Every index entry, ordered by segment id and then offset: file order.
  struct Entry {
    std::string hash;
    SegmentLocation location;
  };
  std::vector<Entry> entries_in_file_order() const;

  uint32_t active_id() const;
  uint64_t active_size() const;

  // Writes seg-<id>.idx through seg-<id>.idx.tmp and a rename. Throws
  // kelm::Error on an OS error.
  static void write_idx(const std::filesystem::path& dir, uint32_t id,
                        const std::vector<IdxEntry>& entries);
  // Walks the whole records of seg-<id>.dat. A missing file is empty. The
  // file is read `chunk_bytes` at a time (at least 4); a record larger than
  // that is read on its own. Where no record can be read, the walk looks
  // further on for an offset from which whole records run exactly to the end
  // of the file; found, the bytes between are a damaged span and the walk
  // goes on there. Otherwise what is left is a torn tail and the walk ends.
  static ScanResult scan_segment(const std::filesystem::path& dir, uint32_t id,
                                 size_t chunk_bytes = kScanChunkBytes);

 private:
  // How far the appends reserved in one data file are resolved.
  struct Progress;
  struct ActiveSegment {
    uint64_t size = 0;  // reserved: where the next append goes
    uint32_t id = 0;
    int fd = -1;
    uint64_t max_bytes = kMaxSegmentBytes;
    bool fast_fsync = false;
    // Entries reserved in this segment, in file order, for its index file;
    // seal() keeps those the index points at.
    std::vector<IdxEntry> entries;
    std::shared_ptr<Progress> progress;
  };
  // One append's bytes in a data file, from its reservation to its resolution.
  struct Reservation {
    std::shared_ptr<Progress> progress;
    // Its place among the file's reservations; with nothing to write, the
    // number of appends it waits for.
    uint64_t ticket = 0;
    uint64_t offset = 0;  // of its first record
    uint32_t segment = 0;
    int fd = -1;
    std::vector<size_t> todo;       // the objects it writes, by position
    std::vector<hex::Hash32> raws;  // their hashes
  };
  // Room in active_.entries for `more` entries; under `active_mu_`.
  void reserve_entries_locked(size_t more);
  // The record size the entry list of a new segment is sized for.
  static constexpr uint64_t kTypicalRecordBytes = 256;
  // A copy of active_.size that near_full reads without the mutex.
  std::atomic<uint64_t> active_size_{0};
  uint64_t max_bytes_ = kMaxSegmentBytes;
  struct Handle;

  SegmentStore() = default;
  // Waits until the appends reserved in `done` are resolved, then syncs it
  // and writes its index file.
  void seal(ActiveSegment& done);
  // Moves on to the next segment file when `record_bytes` more would not fit,
  // or when a failed append left a gap in the active one; the segment left
  // behind is moved to `done`, for seal() once the mutex is released.
  void make_room_locked(uint64_t record_bytes, ActiveSegment& done);
  // Under `active_mu_`: picks the objects not stored yet (`raws` holds the
  // hashes of `objects`) and reserves their bytes in the active file. False,
  // with nothing reserved, while one of them is being appended by another
  // caller or the active file has no free ticket.
  bool reserve_locked(std::span<const std::pair<std::string_view, std::string_view>> objects,
                      const std::vector<hex::Hash32>& raws, Reservation& r, ActiveSegment& done);
  // Under `active_mu_`, for an append whose write failed. At the end of the
  // active file it is cut back; with appends after it, its bytes stay a gap,
  // marked resolved, and the file is sealed (into `done`) so that appends go
  // on in a fresh one.
  void resolve_failed_locked(Reservation& r, ActiveSegment& done);
  std::shared_ptr<Handle> handle_for(uint32_t id) const;

  std::filesystem::path segments_dir_;
  // Keyed by the 32 bytes: one entry per stored object, so digit strings
  // would more than double it.
  ShardedMap<hex::Hash32, SegmentLocation, hex::Hash32Hash> index_;
  mutable BriefMutex active_mu_;
  ActiveSegment active_;
  // Hashes whose append is reserved and not resolved, so that two callers
  // storing the same object at once write it once. Added to only under
  // `active_mu_`; each append takes its own out when it is done.
  ShardedMap<hex::Hash32, char, hex::Hash32Hash> in_flight_;
  // Under `active_mu_`: a failed append left a gap in the active file and
  // the rotation meant to seal it has not happened yet.
  bool rotate_due_ = false;
  std::function<void(uint64_t)> write_hook_;
  mutable ShardedMap<uint32_t, std::shared_ptr<Handle>> handles_;
};

}  // namespace kelm::segment

#include "engine/segment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/hex.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/fsutil.h"

namespace kelm::segment {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'K', 'I', 'X', '1'};
constexpr size_t kIdxHeader = 12;
constexpr size_t kIdxEntry = 44;
constexpr size_t kIdxChecksum = 32;
// An appending thread keeps its record buffer up to this size.
constexpr size_t kKeptAppendBuffer = size_t{4} << 20;

void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Reads up to `len` bytes at `offset`, repeating on EINTR and short reads.
// Returns how many it got: fewer at the end of the file or when a read fails.
size_t pread_some(int fd, char* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string hash_hex(std::string_view bytes) {
  return hex::encode_hash64(blake2b_raw(bytes));
}

// "seg-<u32>.dat" -> id. The number may carry a leading "+" and leading zeros.
std::optional<uint32_t> parse_data_name(std::string_view name) {
  if (name.size() < 8 || !name.starts_with("seg-") || !name.ends_with(".dat")) return std::nullopt;
  std::string_view num = name.substr(4, name.size() - 8);
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  for (char c : num)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

// The first offset after `from` at which whole, non-empty records follow one
// another to exactly `size`, or nullopt. A torn tail, the last append cut
// short, has none: nothing whole can come after the cut. Inside damaged bytes
// a length that happens to fit is not enough, the records after it must line
// up to the end of the file too. Reads `chunk_bytes` at a time.
std::optional<uint64_t> find_resume(int fd, uint64_t from, uint64_t size, size_t chunk_bytes) {
  auto chains_to_end = [&](uint64_t at, uint32_t first_len) {
    uint64_t p = at + 4 + uint64_t{first_len};
    while (p < size) {
      char header[4];
      if (size - p < 4 || pread_some(fd, header, 4, p) != 4) return false;
      const uint32_t len = get_u32(header);
      if (len == 0 || size - p - 4 < len) return false;
      p += 4 + uint64_t{len};
    }
    return true;
  };
  const size_t cap =
      static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(chunk_bytes, 8), size - from));
  std::unique_ptr<char[]> buf(new char[cap]);
  for (uint64_t start = from + 1; size - start >= 4;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, size - start));
    const size_t got = pread_some(fd, buf.get(), want, start);
    if (got < 4) return std::nullopt;
    for (size_t i = 0; i + 4 <= got; ++i) {
      const uint64_t at = start + i;
      const uint32_t len = get_u32(buf.get() + i);
      if (len != 0 && size - at - 4 >= len && chains_to_end(at, len)) return at;
    }
    start += got - 3;
  }
  return std::nullopt;
}

// Copies bytes [span.begin, span.end) of segment `id` to its side file, unless
// a copy is there already (an earlier opening made it). Returns the file's name.
std::string copy_damaged(const fs::path& dir, uint32_t id, const DamagedSpan& span,
                         size_t chunk_bytes) {
  std::string name = damaged_file_name(id, span.begin);
  const fs::path path = dir / name;
  std::error_code ec;
  if (fs::exists(path, ec)) return name;
  fs::path tmp = path;
  tmp += ".tmp";
  fsutil::Fd in = fsutil::open_file(dir / data_file_name(id), O_RDONLY);
  fsutil::Fd out = fsutil::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  std::string buf(std::min<uint64_t>(std::max<size_t>(chunk_bytes, 4), span.end - span.begin),
                  '\0');
  for (uint64_t at = span.begin; at < span.end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), span.end - at));
    fsutil::pread_exact(in.get(), buf.data(), n, at);
    fsutil::pwrite_all(out.get(), std::string_view(buf.data(), n), at - span.begin);
    at += n;
  }
  fsutil::sync_fd(out.get());
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw os_error(errno);
  return name;
}

// Keeps the damaged spans of segment `id` in side files and says so on
// stderr. A copy that cannot be made is reported; the data file itself is
// never changed here, so nothing is lost either way.
void keep_damaged(const fs::path& dir, uint32_t id, const ScanResult& scan, size_t chunk_bytes) {
  for (const DamagedSpan& span : scan.damaged) {
    try {
      std::string side = copy_damaged(dir, id, span, chunk_bytes);
      fmt::print(stderr,
                 "  [kelm] {}: {} unreadable bytes at offset {} copied to {}; the records after "
                 "them are kept\n",
                 data_file_name(id), span.end - span.begin, span.begin, side);
    } catch (const std::exception& e) {
      fmt::print(stderr,
                 "  [kelm] {}: {} unreadable bytes at offset {} left in place (no copy: {}); the "
                 "records after them are kept\n",
                 data_file_name(id), span.end - span.begin, span.begin, e.what());
    }
  }
}

// Entries of a usable index file, or nullopt when the file is missing,
// short, of another format, inconsistent or fails its checksum.
std::optional<std::vector<IdxEntry>> load_idx(const fs::path& path) {
  std::string bytes;
  if (!fsutil::try_read_file(path, bytes)) return std::nullopt;
  if (bytes.size() < kIdxHeader + kIdxChecksum) return std::nullopt;
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return std::nullopt;
  uint64_t n = get_u64(bytes.data() + 4);
  uint64_t body = bytes.size() - kIdxHeader - kIdxChecksum;
  if (body % kIdxEntry != 0 || body / kIdxEntry != n) return std::nullopt;
  std::string_view covered(bytes.data(), bytes.size() - kIdxChecksum);
  crypto::Digest32 sum = blake2b_raw(covered);
  if (std::memcmp(sum.data(), bytes.data() + covered.size(), kIdxChecksum) != 0)
    return std::nullopt;
  std::vector<IdxEntry> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const char* p = bytes.data() + kIdxHeader + i * kIdxEntry;
    IdxEntry& e = out.emplace_back();
    std::memcpy(e.hash.data(), p, e.hash.size());
    e.offset = get_u64(p + 32);
    e.len = get_u32(p + 40);
  }
  return out;
}

}  // namespace

std::string data_file_name(uint32_t id) {
  return fmt::format("seg-{:06}.dat", id);
}
std::string idx_file_name(uint32_t id) {
  return fmt::format("seg-{:06}.idx", id);
}
std::string damaged_file_name(uint32_t id, uint64_t offset) {
  return fmt::format("seg-{:06}.dat.{}.damaged", id, offset);
}

struct SegmentStore::Handle {
  fsutil::Fd fd;
};

// Each append to a file takes the next ticket; tickets are resolved in any
// order, and `resolved` counts those resolved without a gap from the first.
// Resolving takes no lock, so appends that finish together never queue for
// the mutex a second time.
struct SegmentStore::Progress {
  // At most this many appends to one file are reserved and not resolved.
  static constexpr uint64_t kSlots = 1024;
  // Slot t % kSlots holds t + 1 once ticket t is resolved.
  std::array<std::atomic<uint64_t>, kSlots> slots{};
  // Under `active_mu_`: the ticket of the next append to this file.
  uint64_t next_ticket = 0;
  // Every ticket below this one is resolved.
  std::atomic<uint64_t> resolved{0};

  void resolve(uint64_t ticket) {
    slots[ticket % kSlots].store(ticket + 1, std::memory_order_release);
    uint64_t t = resolved.load(std::memory_order_acquire);
    bool moved = false;
    while (slots[t % kSlots].load(std::memory_order_acquire) == t + 1) {
      // A failed exchange leaves in `t` what another resolver moved it to.
      if (resolved.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        ++t;
        moved = true;
      }
    }
    if (moved) resolved.notify_all();
  }

  // Waits until every ticket below `end` is resolved. The appends before ours
  // are writing at the same moment, so the wait is short: spin before
  // sleeping.
  void wait_for(uint64_t end) const {
    uint64_t seen = resolved.load(std::memory_order_acquire);
    for (int i = 0; seen < end && i < 256; ++i) {
      spin_pause();
      seen = resolved.load(std::memory_order_acquire);
    }
    while (seen < end) {
      resolved.wait(seen, std::memory_order_acquire);
      seen = resolved.load(std::memory_order_acquire);
    }
  }
};

SegmentStore::~SegmentStore() {
  if (active_.fd >= 0) ::close(active_.fd);
}

std::shared_ptr<SegmentStore> SegmentStore::open(const fs::path& objects_dir,
                                                 const SegmentOptions& options) {
  std::shared_ptr<SegmentStore> store(new SegmentStore());
  store->segments_dir_ = objects_dir / "segments";
  const fs::path& dir = store->segments_dir_;

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    Error e = os_error(ec.value());
    e.context("create objects/segments dir");
    throw e;
  }

  std::vector<uint32_t> ids;
  {
    fs::directory_iterator it(dir, ec);
    if (ec) {
      Error e = os_error(ec.value());
      e.context("read segments dir");
      throw e;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw os_error(ec.value());
      std::string name = unicode::lossy_utf8(it->path().filename().native());
      if (auto id = parse_data_name(name)) ids.push_back(*id);
    }
    if (ec) throw os_error(ec.value());
  }
  std::sort(ids.begin(), ids.end());

  // The active segment is scanned first so that the index can be sized once
  // for every entry; entries still go in oldest segment first, the active
  // one last. Entries of sealed segments are not needed afterwards, so their
  // hashes move into the index; the active segment keeps its own for its
  // index file.
  std::optional<ScanResult> active_scan;
  size_t expected = 0;
  if (!ids.empty()) {
    active_scan = scan_segment(dir, ids.back(), options.scan_chunk_bytes);
    expected = active_scan->entries.size();
  }
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    std::error_code size_ec;
    const uintmax_t bytes = fs::file_size(dir / idx_file_name(ids[i]), size_ec);
    if (!size_ec && bytes > kIdxHeader + kIdxChecksum) {
      expected += static_cast<size_t>((bytes - kIdxHeader - kIdxChecksum) / kIdxEntry);
    }
  }
  store->index_.reserve(expected);

  auto add = [&](uint32_t id, std::vector<IdxEntry>& entries) {
    for (IdxEntry& e : entries)
      store->index_.set(std::move(e.hash), SegmentLocation{e.offset, id, e.len});
  };

  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    uint32_t id = ids[i];
    if (auto entries = load_idx(dir / idx_file_name(id))) {
      add(id, *entries);
      continue;
    }
    // Unusable index file: rebuild it from the data. Sealed data files are
    // never cut; a failed rewrite only means the next opening scans again.
    ScanResult scan = scan_segment(dir, id, options.scan_chunk_bytes);
    keep_damaged(dir, id, scan, options.scan_chunk_bytes);
    try {
      write_idx(dir, id, scan.entries);
    } catch (const std::exception&) {
    }
    add(id, scan.entries);
  }

  ActiveSegment& active = store->active_;
  if (!ids.empty()) {
    uint32_t id = ids.back();
    ScanResult& scan = *active_scan;
    for (const IdxEntry& e : scan.entries)
      store->index_.set(e.hash, SegmentLocation{e.offset, id, e.len});
    fs::path path = dir / data_file_name(id);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw os_error(errno);
    if (scan.valid_end < static_cast<uint64_t>(st.st_size)) {
      // A torn tail from a crash during an append: keep only whole records.
      fsutil::Fd fd = fsutil::open_file(path, O_WRONLY);
      int rc;
      do {
        rc = ::ftruncate(fd.get(), static_cast<off_t>(scan.valid_end));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) throw os_error(errno);
    }
    active.id = id;
    active.size = scan.valid_end;
    active.entries = std::move(scan.entries);
    if (!scan.damaged.empty()) {
      keep_damaged(dir, id, scan, options.scan_chunk_bytes);
      // Appends go on in the next segment. Sealed, this one is read through
      // its index file from now on and never scanned again, so its damage is
      // reported once; should that file go missing, the rebuild scan finds
      // the same records and cuts nothing.
      if (id != std::numeric_limits<uint32_t>::max()) {
        try {
          write_idx(dir, id, active.entries);
        } catch (const std::exception&) {
        }
        fmt::print(stderr, "  [kelm] {} sealed; new objects go to {}\n", data_file_name(id),
                   data_file_name(id + 1));
        active.id = id + 1;
        active.size = 0;
        active.entries.clear();
      }
    }
  }

  fs::path active_path = dir / data_file_name(active.id);
  fsutil::Fd fd = fsutil::try_open(active_path, O_RDWR | O_CREAT, 0666);
  if (!fd) {
    Error e = os_error(errno);
    e.context(fmt::format("open active segment {}", quote_debug(active_path.native())));
    throw e;
  }
  if (::lseek(fd.get(), static_cast<off_t>(active.size), SEEK_SET) < 0) throw os_error(errno);
  active.fd = fd.release();
  active.progress = std::make_shared<Progress>();
  active.fast_fsync = options.fast_fsync;
  active.max_bytes = options.max_bytes;
  store->max_bytes_ = options.max_bytes;
  store->active_size_.store(active.size, std::memory_order_relaxed);
  return store;
}

ScanResult SegmentStore::scan_segment(const fs::path& dir, uint32_t id, size_t chunk_bytes) {
  ScanResult out;
  fsutil::Fd fd = fsutil::try_open(dir / data_file_name(id), O_RDONLY);
  if (!fd) return out;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= 3) return out;

  // The file is walked through one buffer that holds the bytes
  // [buf_start, buf_start + buf_len). Only the first `size` bytes are ever
  // read, and a record whose bytes cannot be read ends the walk at its start,
  // whether the read failed or came up short.
  const size_t cap =
      static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(chunk_bytes, 4), size));
  std::unique_ptr<char[]> buf(new char[cap]);
  uint64_t buf_start = 0;
  size_t buf_len = 0;
  std::string big;  // a record that does not fit the buffer
  uint64_t pos = 0;

  // Makes the `need` (at most `cap`) bytes at `pos` present in the buffer:
  // keeps what it already holds from `pos` on and reads the rest after it.
  auto have = [&](uint64_t need) {
    const uint64_t end = buf_start + buf_len;
    if (pos + need <= end) return true;
    const size_t keep = pos < end ? static_cast<size_t>(end - pos) : 0;
    if (keep != 0) std::memmove(buf.get(), buf.get() + (pos - buf_start), keep);
    buf_start = pos;
    buf_len = keep;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, size - pos)) - keep;
    buf_len += pread_some(fd.get(), buf.get() + keep, want, pos + keep);
    return need <= buf_len;
  };

  // The record at `pos`, when it is whole.
  auto whole_record = [&]() -> std::optional<std::string_view> {
    if (!have(4)) return std::nullopt;
    const uint32_t len = get_u32(buf.get() + (pos - buf_start));
    // No object is empty. Zeros where a record should start are bytes an
    // append reserved but never wrote before a crash, while appends after it
    // went through.
    if (len == 0) return std::nullopt;
    const uint64_t record = 4 + static_cast<uint64_t>(len);
    if (pos + record > size) return std::nullopt;
    if (record <= cap) {
      if (!have(record)) return std::nullopt;
      return std::string_view(buf.get() + (pos - buf_start) + 4, len);
    }
    big.resize(len);
    try {
      fsutil::pread_exact(fd.get(), big.data(), len, pos + 4);
    } catch (const Error&) {
      return std::nullopt;
    }
    return std::string_view(big);
  };

  while (pos + 4 <= size) {
    std::optional<std::string_view> payload = whole_record();
    if (!payload) {
      std::optional<uint64_t> next = find_resume(fd.get(), pos, size, chunk_bytes);
      if (!next) break;  // a torn tail
      out.damaged.push_back({pos, *next});
      pos = *next;
      continue;
    }
    out.entries.push_back({blake2b_raw(*payload), pos + 4, static_cast<uint32_t>(payload->size())});
    pos += 4 + payload->size();
  }
  out.valid_end = pos;
  return out;
}

void SegmentStore::write_idx(const fs::path& dir, uint32_t id,
                             const std::vector<IdxEntry>& entries) {
  std::string buf;
  buf.resize(kIdxHeader + entries.size() * kIdxEntry);
  std::memcpy(buf.data(), kMagic, 4);
  put_u64(buf.data() + 4, entries.size());
  char* p = buf.data() + kIdxHeader;
  for (const IdxEntry& e : entries) {
    std::memcpy(p, e.hash.data(), e.hash.size());
    put_u64(p + 32, e.offset);
    put_u32(p + 40, e.len);
    p += kIdxEntry;
  }
  crypto::Digest32 sum = blake2b_raw(buf);
  buf.append(reinterpret_cast<const char*>(sum.data()), sum.size());

  fs::path final_path = dir / idx_file_name(id);
  fs::path tmp = final_path;
  tmp.replace_extension("idx.tmp");
  fsutil::write_file(tmp, buf);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) throw os_error(errno);
}

void SegmentStore::seal(ActiveSegment& a) {
  // Appends reserved in this file may still be writing to it.
  a.progress->wait_for(a.progress->next_ticket);
  try {
    fsutil::sync_fd(a.fd, a.fast_fsync);
  } catch (const std::exception&) {
  }
  // The entries of this segment that the index still points at.
  std::vector<IdxEntry> entries;
  entries.reserve(a.entries.size());
  for (IdxEntry& e : a.entries) {
    std::optional<SegmentLocation> loc = index_.get(e.hash);
    if (loc && loc->segment == a.id && loc->offset == e.offset) entries.push_back(std::move(e));
  }
  try {
    write_idx(segments_dir_, a.id, entries);
  } catch (const std::exception&) {
    // The next opening finds no usable index file and rebuilds it.
  }
  ::close(a.fd);
  a.fd = -1;
}

void SegmentStore::make_room_locked(uint64_t record_bytes, ActiveSegment& done) {
  ActiveSegment& a = active_;
  if (!rotate_due_ && (a.size == 0 || a.size + record_bytes <= a.max_bytes)) return;
  if (a.id == std::numeric_limits<uint32_t>::max()) {
    throw Error(fmt::format("segment {} is full and no further segment id exists", a.id));
  }
  fs::path next_path = segments_dir_ / data_file_name(a.id + 1);
  // Open the next file first, so that a failure leaves the active segment as it was.
  fsutil::Fd next = fsutil::try_open(next_path, O_RDWR | O_CREAT, 0666);
  if (!next) {
    Error e = os_error(errno);
    e.context(fmt::format("open new segment {}", quote_debug(next_path.native())));
    throw e;
  }
  done.id = a.id;
  done.fd = a.fd;
  done.size = a.size;
  done.fast_fsync = a.fast_fsync;
  done.entries = std::move(a.entries);
  done.progress = std::move(a.progress);
  a.fd = next.release();
  a.id += 1;
  a.size = 0;
  a.entries.clear();
  a.progress = std::make_shared<Progress>();
  rotate_due_ = false;
  active_size_.store(0, std::memory_order_relaxed);
}

bool SegmentStore::near_full(uint64_t bytes) const {
  return active_size_.load(std::memory_order_relaxed) + bytes > max_bytes_;
}

void SegmentStore::append(std::string_view hash, std::string_view bytes) {
  // Not answered from the index without the mutex: a stored object's record
  // may still lie behind appends not resolved yet (see append_all).
  const std::pair<std::string_view, std::string_view> one(hash, bytes);
  append_all({&one, 1});
}

void SegmentStore::append_all(
    std::span<const std::pair<std::string_view, std::string_view>> objects) {
  for (const auto& [hash, bytes] : objects) {
    // A record of length zero reads as the gap a crash leaves (scan_segment).
    if (bytes.empty()) throw Error("an empty object cannot be a segment record");
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
      throw Error(fmt::format(
          "object of {} bytes does not fit a segment record (the limit is 4294967295 bytes)",
          bytes.size()));
    }
  }
  // The hashes and the records are made before the mutex is taken, so that
  // the bytes go out right after their reservation: appends behind this one
  // wait for it. The records go out in one write from a buffer each thread
  // keeps; a batch's records would otherwise cost a fresh mapping, zeroed,
  // each time.
  std::vector<hex::Hash32> raws;
  raws.reserve(objects.size());
  for (const auto& object : objects) {
    std::optional<hex::Hash32> raw = hex::decode_hash64(object.first);
    if (!raw) throw Error(fmt::format("invalid object hash for a segment: {}", object.first));
    raws.push_back(*raw);
  }
  thread_local std::string buf;
  // The records of the objects at positions pos(0) .. pos(n - 1).
  auto make_records = [&](size_t n, auto&& pos) {
    size_t total = 0;
    for (size_t k = 0; k < n; ++k) total += 4 + objects[pos(k)].second.size();
    buf.resize(total);
    char* p = buf.data();
    for (size_t k = 0; k < n; ++k) {
      std::string_view bytes = objects[pos(k)].second;
      put_u32(p, static_cast<uint32_t>(bytes.size()));
      std::memcpy(p + 4, bytes.data(), bytes.size());
      p += 4 + bytes.size();
    }
  };
  make_records(objects.size(), [](size_t k) { return k; });

  // A segment this append rotated away from is sealed once the mutex is
  // released, whether or not the append itself went through.
  ActiveSegment done;
  Reservation r;
  r.todo.reserve(objects.size());
  r.raws.reserve(objects.size());
  try {
    for (;;) {
      {
        std::lock_guard lock(active_mu_);
        if (reserve_locked(objects, raws, r, done)) break;
      }
      // Another caller is appending one of these objects right now, or the
      // active file has too many appends in flight.
      std::this_thread::yield();
    }
  } catch (...) {
    if (done.fd >= 0) seal(done);
    throw;
  }
  if (r.todo.empty()) {
    // Every object is stored, some perhaps by appends still behind others.
    r.progress->wait_for(r.ticket);
    return;
  }
  // From here on the reservation is resolved whatever happens: the appends
  // behind it wait for that.
  std::optional<Error> failure;
  try {
    // Some were stored already, or listed twice.
    if (r.todo.size() != objects.size())
      make_records(r.todo.size(), [&](size_t k) { return r.todo[k]; });
    if (write_hook_) write_hook_(r.offset);
    fsutil::pwrite_all(r.fd, buf, r.offset);
    // A single put, the common case, needs neither the offsets below nor the
    // bulk update's sort by shard.
    if (r.todo.size() == 1) {
      const uint32_t len = static_cast<uint32_t>(objects[r.todo[0]].second.size());
      index_.set(r.raws[0], SegmentLocation{r.offset + 4, r.segment, len});
    } else {
      std::vector<uint64_t> at(r.todo.size());
      at[0] = r.offset;
      for (size_t k = 1; k < r.todo.size(); ++k)
        at[k] = at[k - 1] + 4 + objects[r.todo[k - 1]].second.size();
      auto raw = [&](size_t k) -> const hex::Hash32& { return r.raws[k]; };
      index_.update_all(r.todo.size(), raw, raw, [&](size_t k, SegmentLocation& loc, bool) {
        const uint32_t len = static_cast<uint32_t>(objects[r.todo[k]].second.size());
        loc = SegmentLocation{at[k] + 4, r.segment, len};
      });
    }
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  if (buf.capacity() > kKeptAppendBuffer) std::string().swap(buf);

  ActiveSegment gap;
  if (failure) {
    std::lock_guard lock(active_mu_);
    resolve_failed_locked(r, gap);
  } else {
    r.progress->resolve(r.ticket);
  }
  for (const hex::Hash32& h : r.raws) in_flight_.erase(h);
  if (done.fd >= 0) seal(done);
  if (gap.fd >= 0) seal(gap);
  if (failure) throw *failure;
  r.progress->wait_for(r.ticket + 1);
}

bool SegmentStore::reserve_locked(
    std::span<const std::pair<std::string_view, std::string_view>> objects,
    const std::vector<hex::Hash32>& raws, Reservation& r, ActiveSegment& done) {
  r.todo.clear();
  r.raws.clear();
  uint64_t total = 0;
  {
    std::unordered_set<std::string_view> listed;
    if (objects.size() > 1) listed.reserve(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
      const hex::Hash32& raw = raws[i];
      if (index_.contains(raw) || (objects.size() > 1 && !listed.insert(objects[i].first).second))
        continue;
      // Hashes join in_flight_ only under this mutex, so no one else can add
      // one between this check and the insert below.
      if (in_flight_.contains(raw)) return false;
      r.todo.push_back(i);
      r.raws.push_back(raw);
      total += 4 + static_cast<uint64_t>(objects[i].second.size());
    }
  }
  if (r.todo.empty()) {
    // Nothing to write, but the records found may have been written by
    // appends that are not resolved yet: the caller waits for every append
    // reserved so far, as if it were the next one.
    r.progress = active_.progress;
    r.ticket = active_.progress->next_ticket;
    return true;
  }
  // Room for one more ticket in the active file; the appends ahead free
  // theirs without this mutex, a failed one with it, so wait without it.
  const Progress& ahead = *active_.progress;
  if (ahead.next_ticket - ahead.resolved.load(std::memory_order_acquire) >= Progress::kSlots)
    return false;
  make_room_locked(total, done);
  // What can fail comes before the ticket is taken: a ticket that is never
  // resolved would hold up every append after it.
  reserve_entries_locked(r.todo.size());
  size_t marked = 0;
  try {
    for (; marked < r.raws.size(); ++marked) in_flight_.insert(r.raws[marked], 0);
  } catch (...) {
    for (size_t k = 0; k < marked; ++k) in_flight_.erase(r.raws[k]);
    throw;
  }

  ActiveSegment& a = active_;
  Progress& progress = *a.progress;
  r.progress = a.progress;
  r.ticket = progress.next_ticket++;
  r.offset = a.size;
  r.segment = a.id;
  r.fd = a.fd;
  for (size_t k = 0; k < r.todo.size(); ++k) {
    const uint32_t len = static_cast<uint32_t>(objects[r.todo[k]].second.size());
    a.entries.push_back({r.raws[k], a.size + 4, len});
    a.size += 4 + uint64_t{len};
  }
  active_size_.store(a.size, std::memory_order_relaxed);
  return true;
}

void SegmentStore::resolve_failed_locked(Reservation& r, ActiveSegment& done) {
  Progress& progress = *r.progress;
  ActiveSegment& a = active_;
  if (r.progress == a.progress && r.ticket + 1 == progress.next_ticket) {
    // Nothing was reserved after it: cut the file back as if it never was,
    // and hand its ticket to the next append.
    int rc;
    do {
      rc = ::ftruncate(a.fd, static_cast<off_t>(r.offset));
    } while (rc != 0 && errno == EINTR);
    --progress.next_ticket;
    a.entries.resize(a.entries.size() - r.todo.size());
    a.size = r.offset;
    active_size_.store(a.size, std::memory_order_relaxed);
    return;
  }
  progress.resolve(r.ticket);
  if (r.progress == a.progress) {
    // Appends after it are written or being written: its bytes stay a gap
    // that only this segment's index file passes over. Should the new file
    // fail to open, the next append tries again.
    rotate_due_ = true;
    try {
      make_room_locked(0, done);
    } catch (const std::exception&) {
    }
  }
}

void SegmentStore::reserve_entries_locked(size_t more) {
  std::vector<IdxEntry>& e = active_.entries;
  if (e.size() + more <= e.capacity()) return;
  // Growing the list copies it, under the mutex that every appender waits
  // for, and a full segment's list holds about a million entries (tens of
  // MiB). So a segment's list is reserved at once for a segment full of
  // small records; its pages are only taken as entries fill them. A segment
  // of still smaller records doubles the list beyond that.
  const size_t whole = static_cast<size_t>(active_.max_bytes / kTypicalRecordBytes);
  e.reserve(std::max({e.size() + more, 2 * e.capacity(), whole}));
}

std::shared_ptr<SegmentStore::Handle> SegmentStore::handle_for(uint32_t id) const {
  if (auto h = handles_.get(id)) return *h;
  fs::path path = segments_dir_ / data_file_name(id);
  fsutil::Fd fd = fsutil::try_open(path, O_RDONLY);
  if (!fd) {
    Error e = os_error(errno);
    e.context(fmt::format("open segment {}", quote_debug(path.native())));
    throw e;
  }
  auto handle = std::make_shared<Handle>();
  handle->fd = std::move(fd);
  if (!handles_.insert(id, handle)) {
    if (auto h = handles_.get(id)) return *h;  // another reader was first
  }
  return handle;
}

std::string SegmentStore::read(std::string_view hash, const SegmentLocation& loc) const {
  std::shared_ptr<Handle> handle = handle_for(loc.segment);
  std::string bytes(loc.len, '\0');
  try {
    fsutil::pread_exact(handle->fd.get(), bytes.data(), bytes.size(), loc.offset);
  } catch (Error& e) {
    e.context(fmt::format("read record from segment {}", loc.segment));
    throw;
  }
  std::string got = hash_hex(bytes);
  if (got != hash) throw Error(fmt::format("segment object {} tampered: recomputed {}", hash, got));
  return bytes;
}

namespace {

// Spans of whole records are kMinSpan to kMaxSpan bytes; a record larger than
// that is a span of its own, and a gap between listed records (records the
// listing does not name) longer than kMaxGap starts a new span.
constexpr uint64_t kMinSpan = 64 << 10;
constexpr uint64_t kMaxSpan = 4 << 20;
constexpr uint64_t kMaxGap = 64 << 10;

struct SpanItem {
  uint64_t offset;
  uint32_t segment;
  uint32_t len;
  size_t pos;
};

// Items [first, last) of one segment, covering bytes [begin, end). A
// `direct` span holds one item whose location no file can hold.
struct Span {
  size_t first;
  size_t last;
  uint64_t begin;
  uint64_t end;
  bool direct;
};

// Groups items sorted by (segment, offset) into spans of at most
// `span_bytes` (unless one record is larger).
std::vector<Span> make_spans(const std::vector<SpanItem>& items, uint64_t span_bytes) {
  std::vector<Span> spans;
  for (size_t k = 0; k < items.size(); ++k) {
    const SpanItem& it = items[k];
    uint64_t it_end = 0;
    if (__builtin_add_overflow(it.offset, uint64_t{it.len}, &it_end)) {
      spans.push_back(Span{k, k + 1, 0, 0, true});
      continue;
    }
    if (!spans.empty()) {
      Span& cur = spans.back();
      // Sorted by offset, so it.offset >= cur.begin.
      if (!cur.direct && items[cur.first].segment == it.segment &&
          (it.offset <= cur.end || it.offset - cur.end <= kMaxGap) &&
          std::max(cur.end, it_end) - cur.begin <= span_bytes) {
        cur.last = k + 1;
        cur.end = std::max(cur.end, it_end);
        continue;
      }
    }
    spans.push_back(Span{k, k + 1, it.offset, it_end, false});
  }
  return spans;
}

}  // namespace

void SegmentStore::read_spans(const std::vector<std::optional<SegmentLocation>>& locations,
                              const SpanFn& fn, const std::atomic<bool>* stop) const {
  std::vector<SpanItem> items;
  items.reserve(locations.size());
  uint64_t total = 0;
  for (size_t pos = 0; pos < locations.size(); ++pos) {
    if (const auto& loc = locations[pos]) {
      items.push_back(SpanItem{loc->offset, loc->segment, loc->len, pos});
      total += loc->len;
    }
  }
  tbb::parallel_sort(items.begin(), items.end(), [](const SpanItem& a, const SpanItem& b) {
    return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
  });
  // Spans of about 1/8 of a worker's share of the bytes, so that the workers
  // stay evenly loaded, within bounds that keep reads large and buffers small.
  const uint64_t workers = static_cast<uint64_t>(tbb::this_task_arena::max_concurrency());
  const uint64_t span_bytes = std::clamp<uint64_t>(total / (workers * 8), kMinSpan, kMaxSpan);
  const std::vector<Span> spans = make_spans(items, span_bytes);
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };

  // One buffer per worker, sized once for the usual span; only a record
  // larger than that makes it grow, and such a buffer is let go afterwards.
  struct Buffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  tbb::enumerable_thread_specific<Buffer> buffers;
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, spans.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        Buffer& buf = buffers.local();
        for (size_t si = r.begin(); si != r.end(); ++si) {
          if (stopped()) break;
          const Span& span = spans[si];
          size_t got = 0;
          if (!span.direct) {
            const size_t want = static_cast<size_t>(span.end - span.begin);
            if (buf.size < want) {
              buf.data.reset();
              buf.size = std::max<size_t>(want, span_bytes);
              buf.data = std::make_unique_for_overwrite<char[]>(buf.size);
            }
            try {
              // A failed read leaves every record of the span to read() alone.
              got = pread_some(handle_for(items[span.first].segment)->fd.get(), buf.data.get(),
                               want, span.begin);
            } catch (const std::exception&) {
            }
          }
          for (size_t k = span.first; k < span.last; ++k) {
            const SpanItem& it = items[k];
            if (!span.direct && it.offset + it.len - span.begin <= got) {
              const std::string_view payload(buf.data.get() + (it.offset - span.begin), it.len);
              fn(it.pos, &payload);
            } else {
              fn(it.pos, nullptr);
            }
          }
        }
        if (buf.size > kMaxSpan) {
          buf.data.reset();
          buf.size = 0;
        }
      });
}

bool SegmentStore::record_matches(std::string_view hash, std::string_view bytes) {
  if (hash.size() != 64) return false;
  std::array<char, 64> digits;
  return hex::encode_hash64(blake2b_raw(bytes), digits) == hash;
}

void SegmentStore::sync() {
  // A duplicate of the descriptor, so that appends go on while the data
  // reaches the disk, and a rotation meanwhile cannot close it under the sync.
  fsutil::Fd fd;
  bool fast = false;
  {
    std::lock_guard lock(active_mu_);
    fd = fsutil::Fd(::fcntl(active_.fd, F_DUPFD_CLOEXEC, 0));
    fast = active_.fast_fsync;
  }
  try {
    if (!fd) throw os_error(errno);
    fsutil::sync_fd(fd.get(), fast);
  } catch (Error& e) {
    e.context("fsync active segment");
    throw;
  }
}

std::vector<std::string> SegmentStore::hashes() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for_each_hash([&](std::string_view h) { out.emplace_back(h); });
  return out;
}

std::vector<SegmentStore::Entry> SegmentStore::entries_in_file_order() const {
  // Index entries are never erased, and the map never moves an element once
  // it is in, so the keys seen under the shard locks stay where they are:
  // they are written out once, after the sort, in the order they are used.
  std::vector<std::pair<const hex::Hash32*, SegmentLocation>> refs;
  refs.reserve(index_.size());
  index_.for_each(
      [&](const hex::Hash32& h, const SegmentLocation& loc) { refs.emplace_back(&h, loc); });
  tbb::parallel_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
    return a.second.segment != b.second.segment ? a.second.segment < b.second.segment
                                                : a.second.offset < b.second.offset;
  });
  std::vector<Entry> out;
  out.reserve(refs.size());
  for (const auto& [hash, loc] : refs) out.push_back(Entry{hex::encode_hash64(*hash), loc});
  return out;
}

uint32_t SegmentStore::active_id() const {
  std::lock_guard lock(active_mu_);
  return active_.id;
}

uint64_t SegmentStore::active_size() const {
  std::lock_guard lock(active_mu_);
  return active_.size;
}

}  // namespace kelm::segment

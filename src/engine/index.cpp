#include "engine/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <shared_mutex>
#include <system_error>
#include <type_traits>

#include "common/brief_mutex.h"
#include "common/error.h"
#include "common/hex.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/fsutil.h"
#include "engine/names.h"

namespace kelm::index {

namespace fs = std::filesystem;

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool keeps_itself(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '_' || c == '-';
}

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xf]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An id that names exactly one directory entry as it stands, so that its
// legacy unescaped leaf can be looked up.
bool is_plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_dir_entry(const fs::directory_entry& e) {
  std::error_code ec;
  fs::file_status st = e.symlink_status(ec);
  return !ec && st.type() == fs::file_type::directory;
}

// The leaf's hash, or nullopt when the file cannot be read or is blank.
std::optional<std::string> read_leaf(const fs::path& path, bool& readable) {
  std::string text;
  readable = fsutil::try_read_file(path, text) && unicode::is_valid_utf8(text);
  if (!readable) return std::nullopt;
  std::string_view t = unicode::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Merges the ascending runs of `v` (run i ends at ends[i]) into one,
// pairwise, so k runs of n ids in all cost about n log k moves.
template <typename T, typename Less>
void merge_runs(std::vector<T>& v, std::vector<size_t> ends, Less less) {
  while (ends.size() > 1) {
    std::vector<size_t> next;
    size_t begin = 0;
    for (size_t i = 0; i < ends.size(); i += 2) {
      if (i + 1 < ends.size()) {
        std::inplace_merge(v.begin() + static_cast<ptrdiff_t>(begin),
                           v.begin() + static_cast<ptrdiff_t>(ends[i]),
                           v.begin() + static_cast<ptrdiff_t>(ends[i + 1]), less);
      }
      begin = ends[std::min(i + 1, ends.size() - 1)];
      next.push_back(begin);
    }
    ends = std::move(next);
  }
}

const std::string& id_of(const std::string& id) {
  return id;
}
const std::string& id_of(const IdIndex::Entry& e) {
  return e.id;
}

// What a listing hands out for one map entry.
void emit(std::vector<std::string>& out, const std::string& id, const Value&) {
  out.push_back(id);
}
void emit(std::vector<IdIndex::Entry>& out, const std::string& id, const Value& value) {
  out.push_back(IdIndex::Entry{id, value});
}

std::atomic<uint64_t> g_next_mem{1};
std::atomic<uint64_t> g_next_collection{1};

}  // namespace

// The file-less index. Collections are never dropped from `colls`, so a
// Collection found once stays valid for the index's life and no lookup has
// to pin it. Within a collection, ids spread over shards by hash, each shard
// ordered, so writers to one collection rarely meet and a listing merges the
// heads of a few ordered runs.
struct IdIndex::Mem {
  static constexpr size_t kShards = 16;
  // Listings up to this long merge the shards' heads under their locks.
  static constexpr size_t kMergeUnderLocks = 65536;

  using Map = std::map<std::string, Value, std::less<>>;  // id -> hash

  struct alignas(64) Shard {
    // Every write to the collection takes one shard's lock exclusively for
    // one tree insertion; sleeping on it cost more than the insertion.
    mutable BriefSharedMutex mu;
    Map ids;
    // Moved on, with `mu` held exclusively, by every change to `ids`, so
    // that a reader can tell the shard is as it last saw it without taking
    // `mu`, whose every shared hold writes to memory all readers share.
    std::atomic<uint64_t> version{0};

    void changed() {
      version.store(version.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Sets one id's value; the caller holds `mu` exclusively and calls
    // changed() once it is done.
    void put(std::string_view id, std::string_view hash) {
      // One descent of the tree: a new id goes in where the search ended.
      auto it = ids.lower_bound(id);
      if (it != ids.end() && it->first == id) {
        it->second = Value(hash);
      } else {
        ids.emplace_hint(it, std::string(id), Value(hash));
      }
    }
  };

  // Listings from a collection's start of at most this many entries are
  // remembered by the thread that made them.
  static constexpr size_t kMemoEntries = 256;

  struct Collection {
    std::array<Shard, kShards> shards;
    // Never reused, unlike the address, for the threads' memos.
    const uint64_t serial = g_next_collection.fetch_add(1, std::memory_order_relaxed);

    // The first entries of one collection as a thread listed them last,
    // with the shards' versions they were read at: a page read again and
    // again (the first rows of a table, polled) is served from it while no
    // shard has changed, without a lock or a merge.
    struct Memo {
      uint64_t collection = 0;
      std::array<uint64_t, kShards> versions{};
      std::vector<IdIndex::Entry> entries;
      bool whole = false;  // `entries` is the whole collection
    };
    static Memo& memo() {
      thread_local Memo m;
      return m;
    }

    // Fills `out` with the first `limit` entries from the thread's memo
    // when it still holds them.
    bool from_memo(size_t limit, std::vector<IdIndex::Entry>& out) const {
      const Memo& m = memo();
      if (m.collection != serial || (m.entries.size() < limit && !m.whole)) return false;
      for (size_t i = 0; i < kShards; ++i) {
        if (shards[i].version.load(std::memory_order_acquire) != m.versions[i]) return false;
      }
      const size_t n = std::min(limit, m.entries.size());
      out.assign(m.entries.begin(), m.entries.begin() + static_cast<std::ptrdiff_t>(n));
      return true;
    }

    using It = Map::const_iterator;

    static It start(const Shard& s, const std::optional<From>& from) {
      if (!from) return s.ids.begin();
      return from->inclusive ? s.ids.lower_bound(from->id) : s.ids.upper_bound(from->id);
    }

    // The first `limit` entries past `from`: every shard held for reading
    // at once and their heads merged through a heap, so that only the
    // entries returned are copied. Writers take one shard at a time, so
    // holding all of them in shard order cannot deadlock.
    template <typename T>
    std::vector<T> head(size_t limit, const std::optional<From>& from) const {
      constexpr bool kEntries = std::is_same_v<T, IdIndex::Entry>;
      const bool memo_fits = kEntries && !from && limit <= kMemoEntries;
      std::vector<T> out;
      if constexpr (kEntries) {
        if (memo_fits && from_memo(limit, out)) return out;
      }
      std::array<std::shared_lock<BriefSharedMutex>, kShards> locks;
      std::array<It, kShards> at, end;
      std::array<uint8_t, kShards> heap;
      std::array<uint64_t, kShards> versions;
      size_t live = 0;
      for (size_t i = 0; i < kShards; ++i) {
        locks[i] = std::shared_lock(shards[i].mu);
        versions[i] = shards[i].version.load(std::memory_order_relaxed);
        at[i] = start(shards[i], from);
        end[i] = shards[i].ids.end();
        if (at[i] != end[i]) heap[live++] = static_cast<uint8_t>(i);
      }
      // A min-heap of shards by their next id.
      auto later = [&](uint8_t a, uint8_t b) { return at[b]->first < at[a]->first; };
      std::make_heap(heap.begin(), heap.begin() + live, later);
      out.reserve(std::min<size_t>(limit, 1024));
      while (out.size() < limit && live > 0) {
        std::pop_heap(heap.begin(), heap.begin() + live, later);
        const uint8_t best = heap[live - 1];
        emit(out, at[best]->first, at[best]->second);
        if (++at[best] == end[best]) {
          --live;
        } else {
          std::push_heap(heap.begin(), heap.begin() + live, later);
        }
      }
      if constexpr (kEntries) {
        if (memo_fits) {
          Memo& m = memo();
          m.collection = serial;
          m.versions = versions;
          m.entries = out;
          m.whole = out.size() < limit;
        }
      }
      return out;
    }

    // The same for long listings: one shard at a time, so that writers
    // wait for one shard's copy at most, then the runs merged.
    template <typename T>
    std::vector<T> all_from(size_t limit, const std::optional<From>& from) const {
      std::vector<T> out;
      std::vector<size_t> ends;
      ends.reserve(kShards);
      for (const Shard& s : shards) {
        std::shared_lock lock(s.mu);
        auto it = start(s, from);
        for (size_t n = 0; it != s.ids.end() && n < limit; ++it, ++n)
          emit(out, it->first, it->second);
        ends.push_back(out.size());
      }
      merge_runs(out, std::move(ends), [](const T& a, const T& b) { return id_of(a) < id_of(b); });
      if (out.size() > limit) out.resize(limit);
      return out;
    }

    template <typename T>
    std::vector<T> list(size_t limit, const std::optional<From>& from) const {
      return limit <= kMergeUnderLocks ? head<T>(limit, from) : all_from<T>(limit, from);
    }

    Shard& shard(std::string_view id) { return shards[shard_index(id)]; }
    const Shard& shard(std::string_view id) const { return shards[shard_index(id)]; }

    static size_t shard_index(std::string_view id) {
      size_t h = std::hash<std::string_view>{}(id);
      h ^= h >> 29;
      h *= 0xbf58476d1ce4e5b9ULL;
      h ^= h >> 32;
      return h % kShards;
    }
  };

  ShardedMap<std::string, std::unique_ptr<Collection>, TextHash, TextEqual> colls;
  // Tells this index apart from every other one of the process, for the
  // threads' memory of the collection they found last.
  const uint64_t serial = g_next_mem.fetch_add(1, std::memory_order_relaxed);

  Collection* find(std::string_view coll) const {
    // Readers of one collection would all meet on the lock of the shard of
    // `colls` that holds it; each thread remembers what it found last
    // instead. A Collection lives as long as its index, and `serial` is never
    // reused, so a remembered one is valid whenever the serial matches.
    struct Last {
      uint64_t serial = 0;
      std::string coll;
      Collection* found = nullptr;
    };
    thread_local Last last;
    if (last.serial == serial && last.coll == coll) return last.found;
    Collection* found = nullptr;
    colls.visit(coll, [&](const std::unique_ptr<Collection>& c) { found = c.get(); });
    if (found) {
      last.serial = serial;
      last.coll.assign(coll);
      last.found = found;
    }
    return found;
  }

  Collection& find_or_add(std::string_view coll) {
    if (Collection* c = find(coll)) return *c;
    Collection* made = nullptr;
    colls.update(std::string(coll), [&](std::unique_ptr<Collection>& c, bool) {
      if (!c) c = std::make_unique<Collection>();
      made = c.get();
    });
    return *made;
  }
};

Value::Value(std::string_view text) {
  if (std::optional<hex::Hash32> h = hex::decode_hash64(text)) {
    raw_ = *h;
  } else {
    text_ = std::make_unique<std::string>(text);
  }
}

Value::Value(const Value& o) : raw_(o.raw_) {
  if (o.text_) text_ = std::make_unique<std::string>(*o.text_);
}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

std::string_view Value::text(std::array<char, 64>& buf) const {
  if (text_) return *text_;
  return hex::encode_hash64(raw_, buf);
}

std::string Value::text() const {
  std::array<char, 64> buf;
  return std::string(text(buf));
}

namespace {

// The shard of an id as a number: the low 8 bits of its FNV-1a-32.
uint32_t shard_number(std::string_view id) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h & 0xff;
}

}  // namespace

std::string shard_of(std::string_view id) {
  const uint32_t h = shard_number(id);
  std::string out(2, '0');
  out[0] = "0123456789abcdef"[(h >> 4) & 0xf];
  out[1] = "0123456789abcdef"[h & 0xf];
  return out;
}

std::string leaf_name(std::string_view id) {
  std::string out;
  out.reserve(id.size() + 8);
  if (id == "." || id == "..") {
    // Dots stand for themselves elsewhere; as a whole name they are a path component.
    for (unsigned char c : id) append_escaped(out, c);
    return out;
  }
  for (unsigned char c : id) {
    if (keeps_itself(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  // A name ending in ".tmp" would be taken for a temporary file.
  if (out.size() >= 4 && std::string_view(out).ends_with(".tmp")) {
    out.replace(out.size() - 4, 1, "%2E");
  }
  return out;
}

std::string decode_leaf_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      int hi = hex_value(name[i + 1]), lo = hex_value(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

size_t leaf_name_size(std::string_view id) {
  if (id == "." || id == "..") return 3 * id.size();
  size_t n = 0;
  for (unsigned char c : id) n += keeps_itself(c) ? 1 : 3;
  // An escape ends in a hex digit, so the name ends in ".tmp" exactly when
  // the id does; its dot is then escaped.
  return id.ends_with(".tmp") ? n + 2 : n;
}

void check_id(std::string_view id) {
  if (id.empty()) throw Error("document id is empty");
  size_t leaf = leaf_name_size(id);
  if (leaf > kMaxLeafName) {
    throw Error(fmt::format(
        "document id {} is too long: it takes {} bytes as an index file name; the limit is {}",
        quote_debug(id.substr(0, 64)) + (id.size() > 64 ? "..." : ""), leaf, kMaxLeafName));
  }
}

IdIndex IdIndex::open(const fs::path& folder, size_t backlog_limit) {
  IdIndex idx;
  idx.backlog_limit_ = std::max<size_t>(backlog_limit, 1);
  idx.root_ = folder / "indexes";
  std::error_code ec;
  fs::create_directories(idx.root_, ec);
  if (ec) throw os_error(ec.value());
  idx.files_ = true;
  idx.mem_ = std::make_shared<Mem>();
  idx.write_buf_ = std::make_shared<Buffer>();
  idx.flush_mu_ = std::make_shared<std::mutex>();
  idx.flush_hook_ = std::make_shared<std::function<void()>>();
  idx.backlog_hook_ = std::make_shared<std::function<void()>>();
  idx.backlog_ = std::make_shared<std::atomic<size_t>>(0);
  idx.load_leaves();
  return idx;
}

namespace {

std::atomic<uint64_t> g_leaf_reads{0};

}  // namespace

uint64_t leaf_reads() {
  return g_leaf_reads.load(std::memory_order_relaxed);
}

// Reads every leaf into the map, one shard folder per task. A leaf under its
// escaped name wins over a legacy one under the raw id; unreadable and blank
// leaves and leftover temporary files are passed over, as reads always did.
void IdIndex::load_leaves() {
  struct Folder {
    std::string coll;
    fs::path path;
  };
  std::vector<Folder> folders;
  std::error_code ec;
  for (fs::directory_iterator c(root_, ec), end; !ec && c != end; c.increment(ec)) {
    if (!is_dir_entry(*c)) continue;
    std::string coll = c->path().filename().string();
    if (!names::is_valid_name(coll)) continue;
    std::error_code ec2;
    for (fs::directory_iterator s(c->path() / "id", ec2); !ec2 && s != end; s.increment(ec2)) {
      if (is_dir_entry(*s)) folders.push_back({coll, s->path()});
    }
  }
  tbb::parallel_for(size_t{0}, folders.size(), [&](size_t i) {
    const Folder& f = folders[i];
    Mem::Collection& c = mem_->find_or_add(f.coll);
    std::vector<std::pair<std::string, Value>> escaped, legacy;
    std::error_code ec2;
    for (fs::directory_iterator l(f.path, ec2), end; !ec2 && l != end; l.increment(ec2)) {
      const std::string name = l->path().filename().native();
      if (name.size() > 3 && name.ends_with(".tmp")) continue;
      bool readable = false;
      g_leaf_reads.fetch_add(1, std::memory_order_relaxed);
      std::optional<std::string> hash = read_leaf(l->path(), readable);
      if (!hash) continue;
      std::string id = decode_leaf_name(name);
      if (leaf_name(id) == name) {
        escaped.emplace_back(unicode::lossy_utf8(id), Value(*hash));
      } else if (is_plain_component(name)) {
        legacy.emplace_back(unicode::lossy_utf8(name), Value(*hash));
      }
    }
    for (auto& [id, hash] : escaped) {
      Mem::Shard& s = c.shard(id);
      std::unique_lock lock(s.mu);
      s.ids.insert_or_assign(std::move(id), std::move(hash));
      s.changed();
    }
    for (auto& [id, hash] : legacy) {
      Mem::Shard& s = c.shard(id);
      std::unique_lock lock(s.mu);
      s.ids.emplace(std::move(id), std::move(hash));
      s.changed();
    }
  });
}

IdIndex IdIndex::in_memory() {
  IdIndex idx;
  idx.root_ = ":memory:";
  idx.mem_ = std::make_shared<Mem>();
  idx.write_buf_ = std::make_shared<Buffer>();
  idx.flush_mu_ = std::make_shared<std::mutex>();
  idx.flush_hook_ = std::make_shared<std::function<void()>>();
  idx.backlog_hook_ = std::make_shared<std::function<void()>>();
  idx.backlog_ = std::make_shared<std::atomic<size_t>>(0);
  return idx;
}

fs::path IdIndex::path(std::string_view coll, std::string_view id) const {
  fs::path p = root_;
  p /= coll;
  p /= "id";
  p /= shard_of(id);
  p /= leaf_name(id);
  return p;
}

fs::path IdIndex::raw_path(std::string_view coll, std::string_view id) const {
  fs::path p = root_;
  p /= coll;
  p /= "id";
  p /= shard_of(id);
  p /= id;
  return p;
}

std::optional<std::string> IdIndex::get(std::string_view coll, std::string_view id) const {
  if (!names::is_valid_name(coll)) return std::nullopt;
  const Mem::Collection* c = mem_->find(coll);
  if (!c) return std::nullopt;
  const Mem::Shard& s = c->shard(id);
  std::shared_lock lock(s.mu);
  auto it = s.ids.find(id);
  if (it == s.ids.end()) return std::nullopt;
  return it->second.text();
}

namespace {

// An item of a bulk call and the shard of the map it falls in.
template <typename Shard>
using ShardItem = std::pair<Shard*, size_t>;

// Sorts `order` by shard (a shard's items by index, so a pair given twice
// keeps its order) and calls fn(shard, its items) once per shard, so that a
// bulk call takes each shard's lock once; on the pool when the items are
// many enough to be worth its tasks.
template <typename Shard, typename Fn>
void for_each_shard_run(std::vector<ShardItem<Shard>>& order, Fn&& fn) {
  std::sort(order.begin(), order.end());
  std::vector<std::pair<size_t, size_t>> runs;  // [begin, end) into `order`
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i].first != order[i - 1].first) runs.emplace_back(i, i);
    runs.back().second = i + 1;
  }
  auto run = [&](size_t r) {
    const auto [begin, end] = runs[r];
    fn(*order[begin].first, std::span<const ShardItem<Shard>>(order).subspan(begin, end - begin));
  };
  if (order.size() < 64) {
    for (size_t r = 0; r < runs.size(); ++r) run(r);
  } else {
    tbb::parallel_for(size_t{0}, runs.size(), run);
  }
}

}  // namespace

std::vector<std::optional<std::string>> IdIndex::get_all(
    std::span<const TextPairView> pairs) const {
  std::vector<std::optional<std::string>> out(pairs.size());
  // (shard, pair) sorted by shard; pairs of a collection the index does not
  // hold are answered already.
  std::vector<ShardItem<const Mem::Shard>> order;
  order.reserve(pairs.size());
  std::string_view last_coll;
  const Mem::Collection* c = nullptr;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || pairs[i].first != last_coll) {
      last_coll = pairs[i].first;
      c = names::is_valid_name(last_coll) ? mem_->find(last_coll) : nullptr;
    }
    if (c) order.emplace_back(&c->shard(pairs[i].second), i);
  }
  for_each_shard_run(order,
                     [&](const Mem::Shard& s, std::span<const ShardItem<const Mem::Shard>> run) {
                       std::shared_lock lock(s.mu);
                       for (const auto& [shard, i] : run) {
                         auto it = s.ids.find(pairs[i].second);
                         if (it != s.ids.end()) out[i] = it->second.text();
                       }
                     });
  return out;
}

// Kept in files, a change lands in the map first and then in the buffer of
// leaves to write, so that a flush never writes a value readers have not
// seen yet.
void IdIndex::set(std::string_view coll, std::string_view id, std::string_view hash) const {
  {
    Mem::Shard& s = mem_->find_or_add(coll).shard(id);
    std::unique_lock lock(s.mu);
    s.put(id, hash);
    s.changed();
  }
  if (files_) add_pending(coll, id, std::string(hash));
}

void IdIndex::set_all(std::span<const Set> entries) const {
  // (shard, entry) sorted by shard, so that each task below takes one
  // shard's run; the shard's address stands for collection and shard. A pair
  // given twice lies in one run, its entries in their given order.
  std::vector<ShardItem<Mem::Shard>> order(entries.size());
  std::string_view last_coll;
  Mem::Collection* c = nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!c || entries[i].coll != last_coll) {
      c = &mem_->find_or_add(entries[i].coll);
      last_coll = entries[i].coll;
    }
    order[i] = {&c->shard(entries[i].id), i};
  }
  for_each_shard_run(order, [&](Mem::Shard& s, std::span<const ShardItem<Mem::Shard>> run) {
    std::unique_lock lock(s.mu);
    for (const auto& [shard, i] : run) s.put(entries[i].id, entries[i].hash);
    s.changed();
  });
  if (!files_) return;
  // Into the buffer of leaves once the map holds them all, as set does.
  std::atomic<size_t> added{0};
  write_buf_->update_all(
      entries.size(), [&](size_t i) { return TextPairView(entries[i].coll, entries[i].id); },
      [&](size_t i) { return Key(entries[i].coll, entries[i].id); },
      [&](size_t i, std::optional<std::string>& v, bool inserted) {
        v.emplace(entries[i].hash);
        if (inserted) added.fetch_add(1, std::memory_order_relaxed);
      });
  count_pending(added.load(std::memory_order_relaxed));
}

void IdIndex::remove(std::string_view coll, std::string_view id) const {
  if (Mem::Collection* c = mem_->find(coll)) {
    Mem::Shard& s = c->shard(id);
    std::unique_lock lock(s.mu);
    auto it = s.ids.find(id);
    if (it != s.ids.end()) {
      s.ids.erase(it);
      s.changed();
    }
  }
  if (files_) add_pending(coll, id, std::nullopt);
}

void IdIndex::add_pending(std::string_view coll, std::string_view id,
                          std::optional<std::string> value) const {
  bool added = false;
  write_buf_->update(Key(coll, id), [&](std::optional<std::string>& v, bool inserted) {
    v = std::move(value);
    added = inserted;
  });
  count_pending(added ? 1 : 0);
}

void IdIndex::count_pending(size_t added) const {
  size_t n = added != 0 ? backlog_->fetch_add(added, std::memory_order_relaxed) + added
                        : backlog_->load(std::memory_order_relaxed);
  if (n >= early_flush_at() && *backlog_hook_) (*backlog_hook_)();
}

std::vector<std::string> IdIndex::list_ids(std::string_view coll, size_t limit,
                                           std::optional<From> from) const {
  if (!names::is_valid_name(coll)) return {};
  const Mem::Collection* c = mem_->find(coll);
  if (!c || limit == 0) return {};
  return c->list<std::string>(limit, from);
}

std::vector<IdIndex::Entry> IdIndex::list_entries(std::string_view coll, size_t limit,
                                                  std::optional<From> from) const {
  if (!names::is_valid_name(coll)) return {};
  const Mem::Collection* c = mem_->find(coll);
  if (!c || limit == 0) return {};
  return c->list<Entry>(limit, from);
}

void IdIndex::visit_values(std::string_view coll,
                           const std::function<void(size_t part, size_t count)>& begin,
                           const std::function<void(size_t part, const Value&)>& fn) const {
  static_assert(kValueParts == Mem::kShards);
  if (!names::is_valid_name(coll)) return;
  const Mem::Collection* c = mem_->find(coll);
  if (!c) return;
  tbb::parallel_for(size_t{0}, kValueParts, [&](size_t i) {
    const Mem::Shard& s = c->shards[i];
    std::shared_lock lock(s.mu);
    begin(i, s.ids.size());
    for (const auto& [id, value] : s.ids) fn(i, value);
  });
}

bool IdIndex::is_empty() const {
  if (!files_) {
    bool empty = true;
    mem_->colls.for_each([&](const std::string&, const std::unique_ptr<Mem::Collection>& c) {
      for (const Mem::Shard& s : c->shards) {
        std::shared_lock lock(s.mu);
        if (!s.ids.empty()) empty = false;
      }
    });
    return empty;
  }
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (is_dir_entry(*it)) return false;
    }
  }
  bool pending_set = false;
  write_buf_->for_each([&](const Key&, const std::optional<std::string>& v) {
    if (v) pending_set = true;
  });
  return !pending_set;
}

namespace {

// Leaf writes run in an arena of their own: a writer that flushes never
// takes up another request's parallel work while it waits, and the tasks of
// a batch never land behind a queue of file writes.
tbb::task_arena& leaf_arena(bool calm) {
  static tbb::task_arena arena;
  static tbb::task_arena calm_arena(2);
  return calm ? calm_arena : arena;
}

// Writes `value` over the leaf `name` of the open shard folder `dir`. The
// file is overwritten rather than truncated first, so that a process reading
// the folder meanwhile never finds an existing leaf empty; a longer old value
// is cut back afterwards. Returns 0 or errno.
int write_leaf(int dir, const char* name, std::string_view value) {
  // Most leaves are new: created exclusively, they are known to be empty and
  // need no size check afterwards.
  fsutil::Fd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  const bool fresh = static_cast<bool>(fd);
  if (!fresh) {
    if (errno != EEXIST) return errno;
    fd = fsutil::Fd(::openat(dir, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return errno;
  }
  for (size_t done = 0; done < value.size();) {
    ssize_t n =
        ::pwrite(fd.get(), value.data() + done, value.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  struct stat st;
  if (!fresh && ::fstat(fd.get(), &st) != 0) return errno;
  if (!fresh && static_cast<uint64_t>(st.st_size) > value.size() &&
      ::ftruncate(fd.get(), static_cast<off_t>(value.size())) != 0)
    return errno;
  if (::close(fd.release()) != 0 && errno != EINTR) return errno;
  return 0;
}

int remove_leaf(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace

void IdIndex::try_flush_write_buf(bool periodic) const {
  if (!files_) return;
  if (write_buf_->empty()) return;
  const bool calm = periodic && backlog_->load(std::memory_order_relaxed) < early_flush_at();
  // One flush at a time: two overlapping flushes could let an older value
  // land on a leaf after a newer one whose buffer entry was dropped.
  std::lock_guard flush_lock(*flush_mu_);
  flush_locked(calm);
}

void IdIndex::flush_backlog() const {
  if (!files_) return;
  // Writers that reach the bound together queue here; the first one flushes
  // and the others find the backlog gone.
  std::lock_guard flush_lock(*flush_mu_);
  if (!over_backlog_limit()) return;
  flush_locked();
}

// Leaves are written in place, each changed id once per flush, through one
// open handle per shard folder. No temporary file is needed: leaves are only
// trusted by an opening that follows a clean stop, whose final flush wrote
// every pending leaf whole; after any other stop the opening rebuilds the
// index from the stored objects and rewrites whatever differs.
void IdIndex::flush_locked(bool calm) const {
  std::vector<std::pair<Key, std::optional<std::string>>> snap = write_buf_->snapshot();
  if (snap.empty()) return;

  // The entries grouped by shard folder, so that each folder is opened once.
  struct Group {
    size_t begin, end;  // into `by_folder`
  };
  std::vector<std::pair<uint32_t, size_t>> by_folder(snap.size());  // (shard, entry)
  for (size_t i = 0; i < snap.size(); ++i) by_folder[i] = {shard_number(snap[i].first.second), i};
  std::sort(by_folder.begin(), by_folder.end(), [&](const auto& a, const auto& b) {
    int c = snap[a.second].first.first.compare(snap[b.second].first.first);
    return c != 0 ? c < 0 : a.first < b.first;
  });
  std::vector<Group> groups;
  for (size_t i = 0; i < by_folder.size(); ++i) {
    if (i == 0 || by_folder[i].first != by_folder[i - 1].first ||
        snap[by_folder[i].second].first.first != snap[by_folder[i - 1].second].first.first) {
      groups.push_back({i, i + 1});
    } else {
      groups.back().end = i + 1;
    }
  }

  // Per entry: empty on success, else the failure's text.
  std::vector<std::optional<std::string>> failures(snap.size());
  auto flush_group = [&](const Group& g) {
    const std::string& coll = snap[by_folder[g.begin].second].first.first;
    if (!names::is_valid_name(coll)) {
      for (size_t k = g.begin; k < g.end; ++k)
        failures[by_folder[k].second] = "invalid collection name";
      return;
    }
    const fs::path folder = path(coll, snap[by_folder[g.begin].second].first.second).parent_path();
    fsutil::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int dir_err = dir ? 0 : errno;
    // Removals from a folder that does not exist have nothing to remove.
    const bool missing = dir_err == ENOENT;
    if (missing) {
      bool any_set = false;
      for (size_t k = g.begin; k < g.end; ++k)
        any_set |= snap[by_folder[k].second].second.has_value();
      if (!any_set) return;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) {
        dir_err = ec.value();
      } else {
        dir = fsutil::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir_err = dir ? 0 : errno;
      }
    }
    for (size_t k = g.begin; k < g.end; ++k) {
      const size_t i = by_folder[k].second;
      const auto& [key, value] = snap[i];
      const std::string& id = key.second;
      std::string leaf = leaf_name(id);
      const bool storable = !id.empty() && leaf.size() <= kMaxLeafName;
      int err = 0;
      if (value) {
        if (!storable) {
          failures[i] = id.empty() ? std::string("an empty id has no index file")
                                   : os_error(ENAMETOOLONG).message();
          continue;
        }
        err = dir_err != 0 ? dir_err : write_leaf(dir.get(), leaf.c_str(), *value);
      } else if (missing) {
        err = 0;
      } else if (dir_err != 0) {
        err = dir_err;
      } else {
        err = storable ? remove_leaf(dir.get(), leaf.c_str()) : 0;
        if (err == 0 && is_plain_component(id) && leaf != id)
          err = remove_leaf(dir.get(), id.c_str());
      }
      if (err != 0) failures[i] = os_error(err).message();
    }
  };
  auto flush_groups = [&](size_t from, size_t to, bool on_two) {
    leaf_arena(on_two).execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(from, to),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t g = r.begin(); g != r.end(); ++g) flush_group(groups[g]);
                        });
    });
  };
  // A calm flush goes a few folders at a time, and finishes on every thread
  // once writes arriving faster than two threads create leaves bring the
  // backlog to its hard bound: from then on each writer waits for this flush
  // (flush_backlog), which holds the flush lock until its last leaf.
  size_t done = 0;
  if (calm) {
    constexpr size_t kCalmStep = 8;
    while (done < groups.size() && !over_backlog_limit()) {
      const size_t to = std::min(groups.size(), done + kCalmStep);
      flush_groups(done, to, true);
      done = to;
    }
  }
  if (done < groups.size()) flush_groups(done, groups.size(), false);

  if (*flush_hook_) (*flush_hook_)();

  std::optional<Error> first;
  for (size_t i = 0; i < snap.size(); ++i) {
    const auto& key = snap[i].first;
    const auto& value = snap[i].second;
    if (failures[i]) {
      if (!first) {
        first = Error(fmt::format("id-index leaf {}/{}: {}", key.first, key.second, *failures[i]));
      }
      continue;
    }
    // Only drop what is still exactly the value written; a newer set or
    // remove that landed meanwhile stays for the next flush.
    if (write_buf_->erase_if(key,
                             [&](const std::optional<std::string>& now) { return now == value; })) {
      backlog_->fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (first) throw *first;
}

}  // namespace kelm::index

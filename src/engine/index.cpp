#include "engine/index.h"

#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>

#include "common/error.h"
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

// Removes a file; a missing file counts as removed. Returns errno or 0.
int remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// The sibling a leaf is written through before its rename: the leaf's name
// with ".tmp" added, or, where that would pass the name limit, a shortened
// name made unique by a digest of the leaf ("~" never occurs in a leaf).
std::string temp_name(const std::string& leaf) {
  if (leaf.size() + 4 <= kMaxLeafName) return leaf + ".tmp";
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : leaf) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{}~{:016x}.tmp", std::string_view(leaf).substr(0, kMaxLeafName - 21), h);
}

// Merges the ascending runs of `v` (run i ends at ends[i]) into one,
// pairwise, so k runs of n ids in all cost about n log k moves.
void merge_runs(std::vector<std::string>& v, std::vector<size_t> ends) {
  while (ends.size() > 1) {
    std::vector<size_t> next;
    size_t begin = 0;
    for (size_t i = 0; i < ends.size(); i += 2) {
      if (i + 1 < ends.size()) {
        std::inplace_merge(v.begin() + static_cast<ptrdiff_t>(begin),
                           v.begin() + static_cast<ptrdiff_t>(ends[i]),
                           v.begin() + static_cast<ptrdiff_t>(ends[i + 1]));
      }
      begin = ends[std::min(i + 1, ends.size() - 1)];
      next.push_back(begin);
    }
    ends = std::move(next);
  }
}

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

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::map<std::string, std::string, std::less<>> ids;  // id -> hash
  };

  struct Collection {
    std::array<Shard, kShards> shards;

    using It = std::map<std::string, std::string, std::less<>>::const_iterator;

    static It start(const Shard& s, const std::optional<From>& from) {
      if (!from) return s.ids.begin();
      return from->inclusive ? s.ids.lower_bound(from->id) : s.ids.upper_bound(from->id);
    }

    // The first `limit` ids past `from`: every shard held for reading at
    // once and their heads merged, so that only the ids returned are
    // copied. Writers take one shard at a time, so holding all of them in
    // shard order cannot deadlock.
    std::vector<std::string> head(size_t limit, const std::optional<From>& from) const {
      std::array<std::shared_lock<std::shared_mutex>, kShards> locks;
      std::array<It, kShards> at, end;
      for (size_t i = 0; i < kShards; ++i) {
        locks[i] = std::shared_lock(shards[i].mu);
        at[i] = start(shards[i], from);
        end[i] = shards[i].ids.end();
      }
      std::vector<std::string> out;
      out.reserve(std::min<size_t>(limit, 1024));
      while (out.size() < limit) {
        size_t best = kShards;
        for (size_t i = 0; i < kShards; ++i) {
          if (at[i] != end[i] && (best == kShards || at[i]->first < at[best]->first)) best = i;
        }
        if (best == kShards) break;
        out.push_back(at[best]->first);
        ++at[best];
      }
      return out;
    }

    // The same for long listings: one shard at a time, so that writers
    // wait for one shard's copy at most, then the runs merged.
    std::vector<std::string> all_from(size_t limit, const std::optional<From>& from) const {
      std::vector<std::string> out;
      std::vector<size_t> ends;
      ends.reserve(kShards);
      for (const Shard& s : shards) {
        std::shared_lock lock(s.mu);
        auto it = start(s, from);
        for (size_t n = 0; it != s.ids.end() && n < limit; ++it, ++n) out.push_back(it->first);
        ends.push_back(out.size());
      }
      merge_runs(out, std::move(ends));
      if (out.size() > limit) out.resize(limit);
      return out;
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

  Collection* find(std::string_view coll) const {
    Collection* found = nullptr;
    colls.visit(coll, [&](const std::unique_ptr<Collection>& c) { found = c.get(); });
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

std::string shard_of(std::string_view id) {
  uint32_t h = 0x811c9dc5u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x01000193u;
  }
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

void check_id(std::string_view id) {
  if (id.empty()) throw Error("document id is empty");
  size_t leaf = leaf_name(id).size();
  if (leaf > kMaxLeafName) {
    throw Error(fmt::format(
        "document id {} is too long: it takes {} bytes as an index file name; the limit is {}",
        quote_debug(id.substr(0, 64)) + (id.size() > 64 ? "..." : ""), leaf, kMaxLeafName));
  }
}

IdIndex IdIndex::open(const fs::path& folder) {
  IdIndex idx;
  idx.root_ = folder / "indexes";
  std::error_code ec;
  fs::create_directories(idx.root_, ec);
  if (ec) throw os_error(ec.value());
  idx.write_buf_ = std::make_shared<Buffer>();
  idx.flush_mu_ = std::make_shared<std::mutex>();
  idx.flush_hook_ = std::make_shared<std::function<void()>>();
  return idx;
}

IdIndex IdIndex::in_memory() {
  IdIndex idx;
  idx.root_ = ":memory:";
  idx.mem_ = std::make_shared<Mem>();
  idx.write_buf_ = std::make_shared<Buffer>();
  idx.flush_mu_ = std::make_shared<std::mutex>();
  idx.flush_hook_ = std::make_shared<std::function<void()>>();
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
  if (mem_) {
    const Mem::Collection* c = mem_->find(coll);
    if (!c) return std::nullopt;
    const Mem::Shard& s = c->shard(id);
    std::shared_lock lock(s.mu);
    auto it = s.ids.find(id);
    if (it == s.ids.end()) return std::nullopt;
    return it->second;
  }
  TextPairView key{coll, id};
  std::optional<std::optional<std::string>> pending = write_buf_->get(key);
  if (pending) return *pending;
  bool readable = false;
  std::optional<std::string> hash = read_leaf(path(coll, id), readable);
  if (readable) return hash;
  if (is_plain_component(id) && leaf_name(id) != id) {
    return read_leaf(raw_path(coll, id), readable);
  }
  return std::nullopt;
}

void IdIndex::set(std::string_view coll, std::string_view id, std::string_view hash) const {
  if (mem_) {
    Mem::Shard& s = mem_->find_or_add(coll).shard(id);
    std::unique_lock lock(s.mu);
    auto it = s.ids.find(id);
    if (it == s.ids.end()) {
      s.ids.emplace(std::string(id), std::string(hash));
    } else {
      it->second.assign(hash);
    }
  } else {
    write_buf_->set(Key(coll, id), std::string(hash));
  }
}

void IdIndex::remove(std::string_view coll, std::string_view id) const {
  if (mem_) {
    Mem::Collection* c = mem_->find(coll);
    if (!c) return;
    Mem::Shard& s = c->shard(id);
    std::unique_lock lock(s.mu);
    auto it = s.ids.find(id);
    if (it != s.ids.end()) s.ids.erase(it);
  } else {
    write_buf_->set(Key(coll, id), std::nullopt);
  }
}

namespace {

// Whether `id` lies past where a listing starts.
bool past(std::string_view id, const std::optional<IdIndex::From>& from) {
  if (!from) return true;
  return from->inclusive ? id >= from->id : id > from->id;
}

// The ids a listing of leaves gathers: all of them, or only the `limit`
// smallest, so that "the first ten" of a large collection holds ten strings,
// not all; ids not past `from` are passed over.
class IdSelection {
 public:
  IdSelection(size_t limit, std::optional<IdIndex::From> from) : limit_(limit), from_(from) {}

  void add(std::string id) {
    if (!past(id, from_)) return;
    if (limit_ == SIZE_MAX) {
      all_.push_back(std::move(id));
      return;
    }
    if (limit_ == 0) return;
    if (best_.size() == limit_ && id >= *best_.rbegin()) return;
    best_.insert(std::move(id));
    if (best_.size() > limit_) best_.erase(std::prev(best_.end()));
  }

  std::vector<std::string> take() {
    if (limit_ != SIZE_MAX) return {best_.begin(), best_.end()};
    std::sort(all_.begin(), all_.end());
    all_.erase(std::unique(all_.begin(), all_.end()), all_.end());
    return std::move(all_);
  }

 private:
  size_t limit_;
  std::optional<IdIndex::From> from_;
  std::vector<std::string> all_;
  std::set<std::string> best_;
};

}  // namespace

std::vector<std::string> IdIndex::list_ids(std::string_view coll, size_t limit,
                                           std::optional<From> from) const {
  if (!names::is_valid_name(coll)) return {};
  if (mem_) {
    const Mem::Collection* c = mem_->find(coll);
    if (!c || limit == 0) return {};
    return limit <= Mem::kMergeUnderLocks ? c->head(limit, from) : c->all_from(limit, from);
  }
  IdSelection ids(limit, from);
  // Pending changes win over the leaves: a pending removal hides its leaf,
  // a pending set is listed whether or not its leaf exists yet.
  std::unordered_set<std::string> pending;
  std::vector<std::string> pending_sets;
  write_buf_->for_each([&](const Key& k, const std::optional<std::string>& v) {
    if (k.first != coll) return;
    pending.insert(k.second);
    if (v) pending_sets.push_back(k.second);
  });
  std::error_code ec;
  fs::directory_iterator shards(root_ / coll / "id", ec);
  if (!ec) {
    for (; shards != fs::directory_iterator(); shards.increment(ec)) {
      if (ec) break;
      if (!is_dir_entry(*shards)) continue;
      std::error_code ec2;
      fs::directory_iterator leaves(shards->path(), ec2);
      if (ec2) continue;
      for (; leaves != fs::directory_iterator(); leaves.increment(ec2)) {
        if (ec2) break;
        std::string name = unicode::lossy_utf8(leaves->path().filename().native());
        if (name.size() > 3 && name.ends_with(".tmp")) continue;
        if (name.find('%') != std::string::npos) name = unicode::lossy_utf8(decode_leaf_name(name));
        if (pending.contains(name)) continue;
        ids.add(std::move(name));
      }
    }
  }
  for (std::string& id : pending_sets) ids.add(std::move(id));
  return ids.take();
}

bool IdIndex::is_empty() const {
  if (mem_) {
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

void IdIndex::try_flush_write_buf() const {
  if (mem_) return;
  if (write_buf_->empty()) return;
  // One flush at a time: two overlapping flushes could let an older value
  // land on a leaf after a newer one whose buffer entry was dropped.
  std::lock_guard flush_lock(*flush_mu_);
  std::vector<std::pair<Key, std::optional<std::string>>> snap = write_buf_->snapshot();
  if (snap.empty()) return;

  // Per entry: empty on success, else the failure's text.
  std::vector<std::optional<std::string>> failures(snap.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, snap.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i) {
                        const auto& [key, value] = snap[i];
                        const std::string& coll = key.first;
                        const std::string& id = key.second;
                        if (!names::is_valid_name(coll)) {
                          failures[i] = "invalid collection name";
                          continue;
                        }
                        std::string leaf = leaf_name(id);
                        const bool storable = !id.empty() && leaf.size() <= kMaxLeafName;
                        fs::path leaf_path = path(coll, id);
                        if (value) {
                          if (!storable) {
                            failures[i] = id.empty() ? std::string("an empty id has no index file")
                                                     : os_error(ENAMETOOLONG).message();
                            continue;
                          }
                          std::error_code ec;
                          fs::create_directories(leaf_path.parent_path(), ec);
                          if (ec) {
                            failures[i] = os_error(ec.value()).message();
                            continue;
                          }
                          fs::path tmp = leaf_path.parent_path() / temp_name(leaf);
                          try {
                            fsutil::write_file(tmp, *value);
                            if (::rename(tmp.c_str(), leaf_path.c_str()) != 0)
                              throw os_error(errno);
                          } catch (const Error& e) {
                            ::unlink(tmp.c_str());
                            failures[i] = e.message();
                          }
                        } else {
                          int err = storable ? remove_file(leaf_path) : 0;
                          if (err == 0 && is_plain_component(id) && leaf != id)
                            err = remove_file(raw_path(coll, id));
                          if (err != 0) failures[i] = os_error(err).message();
                        }
                      }
                    });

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
    write_buf_->erase_if(key, [&](const std::optional<std::string>& now) { return now == value; });
  }
  if (first) throw *first;
}

}  // namespace kelm::index

// Db's opening (from a folder or without files), its release and the marks
// of a drop; the parts and counters every other Db file works on.
#include "engine/db.h"

#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "engine/history.h"
#include "engine/segment.h"

namespace kelm::db {

namespace fs = std::filesystem;

NotReady::NotReady()
    : Error("database startup in progress — reads available, writes retry in a moment",
            ErrorKind::NotReady) {}

namespace {

void create_dir_all(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw os_error(ec.value());
}

}  // namespace

Db::Db(Private, LockFile lock, store::ObjectStore store, index::IdIndex ids,
       index::IdIndex graveyard, graph::GraphStore graph, fs::path dir)
    : lock_file_(std::move(lock)),
      store_(std::move(store)),
      ids_(std::move(ids)),
      graveyard_(std::move(graveyard)),
      graph_(std::move(graph)),
      dir_(std::move(dir)) {
  auto flush_soon = [this] {
    if (flush_soon_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard lock(background_mu_);
    background_cv_.notify_all();
  };
  ids_.set_backlog_hook(flush_soon);
  graveyard_.set_backlog_hook(flush_soon);
}

Position Db::position() const {
  std::string head = this->head();
  return Position{next_seq_.load(std::memory_order_acquire), std::move(head)};
}

SeqMapExtent Db::seq_map_extent() const {
  SeqMapExtent e{std::numeric_limits<uint64_t>::max(), 0, 0};
  by_seq_.for_each([&](uint64_t s, const hex::Hash32&) {
    e.min = std::min(e.min, s);
    e.max = std::max(e.max, s);
    ++e.count;
  });
  if (e.count == 0) e.min = 0;
  return e;
}

bool Db::write_may_seal(uint64_t bytes) const {
  const segment::SegmentStore* segments = store_.segments();
  return segments != nullptr && segments->near_full(bytes);
}

Db::~Db() {
  stop_background();
  release_flush();
}

void Db::stop_background() noexcept {
  std::thread ticker;
  std::thread scanner;
  {
    std::lock_guard lock(background_mu_);
    stopping_ = true;
    ticker = std::move(ticker_);
    scanner = std::move(scanner_);
  }
  background_cv_.notify_all();
  if (ticker.joinable()) ticker.join();
  if (scanner.joinable()) scanner.join();
}

std::shared_ptr<Db> Db::open(const fs::path& dir, const Options& options,
                             std::optional<store::Dek> dek) {
  create_dir_all(dir);

  LockFile lock;
  if (!options.shared_open) lock = take_lock(dir);

  fs::path objects = dir / "objects";
  with_context("create objects/ dir", [&] { create_dir_all(objects); });

  std::shared_ptr<segment::SegmentStore> segments;
  if (options.segments) {
    segment::SegmentOptions seg;
    seg.fast_fsync = options.fast_fsync;
    segments = segment::SegmentStore::open(objects, seg);
  }
  store::ObjectStore store(objects, std::move(segments), dek);
  store.set_cache(options.node_cache_bytes);
  // Before anything reads state or writes a node: a database opened with the
  // wrong key (or none) would otherwise look empty and take writes.
  fs::path name = dir.filename().empty() ? dir.parent_path().filename() : dir.filename();
  store.check_key(name.string());

  index::IdIndex ids = index::IdIndex::open(dir, options.leaf_backlog_limit);
  index::IdIndex graveyard = index::IdIndex::open(dir / "graveyard", options.leaf_backlog_limit);

  fs::path graph_dir = dir / "graph";
  create_dir_all(graph_dir);
  graph::GraphStore graph = graph::GraphStore::on_disk(graph_dir);

  auto db = std::make_shared<Db>(Private{}, std::move(lock), std::move(store), std::move(ids),
                                 std::move(graveyard), std::move(graph), dir);
  // A failure here releases the assembled Db, whose release flush still runs.
  db->migrate_v1();
  db->warm_start();
  return db;
}

namespace {

using Raw = index::Value::Raw;

// Names collected from the indexes: hashes as their 32 bytes, any other text
// as it is (a text is never the hex form of a hash, so the two never meet).
struct Names {
  std::vector<Raw> raws;
  std::vector<std::string> texts;

  void add(std::string_view text) {
    if (std::optional<Raw> r = hex::decode_hash64(text)) {
      raws.push_back(*r);
    } else {
      texts.emplace_back(text);
    }
  }
  void append(Names&& o) {
    raws.insert(raws.end(), o.raws.begin(), o.raws.end());
    texts.insert(texts.end(), std::make_move_iterator(o.texts.begin()),
                 std::make_move_iterator(o.texts.end()));
    o = Names{};
  }
};

}  // namespace

std::vector<std::pair<bool, std::string>> Db::verify_all() const {
  // Every hash the id index and the graveyard name, read straight from their
  // maps, each collection's parts in parallel (a graveyard entry lists the
  // tombstone of every life the id had).
  std::vector<std::string> colls = ids_.list_ids(kCollections);
  colls.insert(colls.end(), {std::string(kCollections), std::string(kRoots), std::string(kMeta)});
  std::array<Names, index::IdIndex::kValueParts> parts;
  auto take = [&](const index::IdIndex& idx, bool graves) {
    for (const std::string& coll : colls) {
      // Room for the part's values at once, growing as push_back would.
      auto begin = [&](size_t part, size_t count) {
        std::vector<Raw>& raws = parts[part].raws;
        if (raws.capacity() - raws.size() < count)
          raws.reserve(std::max(raws.size() + count, 2 * raws.capacity()));
      };
      idx.visit_values(coll, begin, [&](size_t part, const index::Value& v) {
        Names& n = parts[part];
        if (const Raw* r = v.raw()) {
          n.raws.push_back(*r);
          return;
        }
        std::array<char, 64> buf;
        const std::string_view text = v.text(buf);
        if (!graves) {
          n.texts.emplace_back(text);
          return;
        }
        for (std::string_view tomb : tombstones(text)) n.add(tomb);
      });
    }
  };
  take(ids_, false);
  take(graveyard_, true);
  Names named;
  size_t n_raws = 0;
  for (const Names& p : parts) n_raws += p.raws.size();
  named.raws.reserve(n_raws);
  for (Names& p : parts) named.append(std::move(p));

  // The hashes are put in order before the store's pass, which marks those
  // its listing holds as it goes. Hashes order as their bytes exactly as
  // their lowercase hex does.
  tbb::parallel_sort(named.raws.begin(), named.raws.end());
  named.raws.erase(std::unique(named.raws.begin(), named.raws.end()), named.raws.end());
  std::sort(named.texts.begin(), named.texts.end());
  named.texts.erase(std::unique(named.texts.begin(), named.texts.end()), named.texts.end());
  std::vector<char> stored;
  std::vector<std::pair<bool, std::string>> out = store_.verify_all(named.raws, stored);
  std::vector<std::string_view> listed_texts;
  if (!named.texts.empty()) {
    for (const auto& [passed, hash] : out) {
      if (!hex::is_hash64(hash)) listed_texts.push_back(hash);
    }
    std::sort(listed_texts.begin(), listed_texts.end());
  }

  // The names no store holds, in the order of their text.
  std::vector<std::string> lost_raws, lost_texts;
  for (size_t i = 0; i < named.raws.size(); ++i) {
    if (!stored[i]) lost_raws.push_back(hex::encode(named.raws[i].data(), named.raws[i].size()));
  }
  for (std::string& t : named.texts) {
    if (!std::binary_search(listed_texts.begin(), listed_texts.end(), std::string_view(t)))
      lost_texts.push_back(std::move(t));
  }
  std::vector<std::string> lost(lost_raws.size() + lost_texts.size());
  std::merge(std::make_move_iterator(lost_raws.begin()), std::make_move_iterator(lost_raws.end()),
             std::make_move_iterator(lost_texts.begin()), std::make_move_iterator(lost_texts.end()),
             lost.begin());
  for (std::string& h : lost) out.emplace_back(false, std::move(h));
  return out;
}

std::shared_ptr<Db> Db::in_memory(const Options& options) {
  store::ObjectStore store = store::ObjectStore::in_memory();
  store.set_cache(options.node_cache_bytes);
  auto db = std::make_shared<Db>(Private{}, LockFile(), std::move(store),
                                 index::IdIndex::in_memory(), index::IdIndex::in_memory(),
                                 graph::GraphStore::in_memory(), fs::path(kMemoryDir));
  db->ready_.store(true, std::memory_order_release);
  return db;
}

std::shared_lock<std::shared_mutex> Db::hold_files() const {
  std::shared_lock lock(files_mu_);
  if (dropped_.load(std::memory_order_acquire)) lock.unlock();
  return lock;
}

void Db::mark_dropped() {
  std::unique_lock lock(files_mu_);
  dropped_.store(true, std::memory_order_release);
}

}  // namespace kelm::db

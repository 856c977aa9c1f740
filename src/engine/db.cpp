// Db's opening (from a folder or without files), its release and the marks
// of a drop; the parts and counters every other Db file works on.
#include "engine/db.h"

#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
  return head_hash_.with_read([this](const std::string& head) {
    return Position{next_seq_.load(std::memory_order_acquire), head};
  });
}

SeqMapExtent Db::seq_map_extent() const {
  SeqMapExtent e{std::numeric_limits<uint64_t>::max(), 0, 0};
  by_seq_.for_each([&](uint64_t s, const std::string&) {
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

std::vector<std::pair<bool, std::string>> Db::verify_all() const {
  // Every hash the id index and the graveyard name, the ids of each
  // collection looked up in parallel (a graveyard entry lists the tombstone
  // of every life the id had).
  std::vector<std::string> colls = ids_.list_ids(kCollections);
  colls.insert(colls.end(), {std::string(kCollections), std::string(kRoots), std::string(kMeta)});
  tbb::concurrent_vector<std::string> found;
  auto take = [&](const index::IdIndex& idx, bool graves) {
    for (const std::string& coll : colls) {
      const std::vector<std::string> ids = idx.list_ids(coll);
      tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size()),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                            std::optional<std::string> h = idx.get(coll, ids[i]);
                            if (!h) continue;
                            if (!graves) {
                              found.push_back(std::move(*h));
                              continue;
                            }
                            for (std::string_view tomb : tombstones(*h)) found.emplace_back(tomb);
                          }
                        });
    }
  };
  take(ids_, false);
  take(graveyard_, true);
  std::vector<std::string> named(std::make_move_iterator(found.begin()),
                                 std::make_move_iterator(found.end()));
  found.clear();

  // The names are put in order while the store reads its objects.
  std::vector<std::pair<bool, std::string>> out;
  tbb::parallel_invoke([&] { out = store_.verify_all(); },
                       [&] {
                         tbb::parallel_sort(named.begin(), named.end());
                         named.erase(std::unique(named.begin(), named.end()), named.end());
                       });
  std::vector<std::string_view> listed;
  listed.reserve(out.size());
  for (const auto& [passed, hash] : out) listed.push_back(hash);
  tbb::parallel_sort(listed.begin(), listed.end());
  std::vector<char> stored(named.size(), 0);
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, named.size()), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) {
          stored[i] = std::binary_search(listed.begin(), listed.end(), std::string_view(named[i]));
        }
      });
  listed.clear();
  for (size_t i = 0; i < named.size(); ++i) {
    if (!stored[i]) out.emplace_back(false, std::move(named[i]));
  }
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

/*
 * Keeps, per (collection, field) pair, a tree from value to a list of hashes, and answers lookups,
 * ranges and top-k walks from it. Queries and updates pick a shard by the pair's hash, take its
 * lock, find the index and work on it; results are copied out before the lock is released. Whether
 * an index exists is answered without a lock, from an immutable set that each new registration
 * replaces with an extended copy. Updates to a pair that was not registered are dropped, so
 * registration must come before the inserts that should be seen.
 */
#include "engine/sorted.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kelm::sorted {

bool HashList::contains(std::string_view hash) const {
  if (positions_) return positions_->find(hash) != positions_->end();
  for (const std::string& h : items_)
    if (h == hash) return true;
  return false;
}

bool HashList::insert(std::string_view hash) {
  if (positions_) {
    if (positions_->find(hash) != positions_->end()) return false;
    // The position is the size before the push, and stays right because removal in this mode
    // blanks a slot instead of shifting later ones.
    positions_->emplace(std::string(hash), items_.size());
    items_.emplace_back(hash);
    ++live_;
    return true;
  }
  for (const std::string& h : items_)
    if (h == hash) return false;
  items_.emplace_back(hash);
  ++live_;
  // The 17th hash is the one that brings in the position map.
  if (items_.size() > kLinear) rebuild_positions();
  return true;
}

bool HashList::remove(std::string_view hash) {
  if (positions_) {
    auto it = positions_->find(hash);
    if (it == positions_->end()) return false;
    items_[it->second].clear();
    positions_->erase(it);
    --live_;
    // With 20 hashes, ten removals leave 10 blanks against 10 live and nothing happens; the
    // eleventh makes it 11 against 9 and compacts. Waiting for that majority spreads the cost of a
    // rebuild over the removals before it.
    if (items_.size() - live_ > live_) rebuild_positions();
    return true;
  }
  auto it = std::find(items_.begin(), items_.end(), hash);
  if (it == items_.end()) return false;
  // Without a position map no stored index can go stale, so the later hashes simply move up and
  // keep their order.
  items_.erase(it);
  --live_;
  return true;
}

void HashList::rebuild_positions() {
  // Erasing the blanks keeps insertion order but renumbers the slots, so the map is either
  // dropped, when 16 or fewer hashes remain, or refilled from scratch.
  std::erase_if(items_, [](const std::string& h) { return h.empty(); });
  if (items_.size() <= kLinear) {
    positions_.reset();
    return;
  }
  if (!positions_) positions_ = std::make_unique<decltype(positions_)::element_type>();
  positions_->clear();
  positions_->reserve(items_.size() * 2);
  for (size_t i = 0; i < items_.size(); ++i) positions_->emplace(items_[i], i);
}

SortedIndexes::Shard& SortedIndexes::shard(std::string_view coll, std::string_view field) {
  return shards_[TextHash{}(TextPairView(coll, field)) % kShards];
}

const SortedIndexes::Shard& SortedIndexes::shard(std::string_view coll,
                                                 std::string_view field) const {
  return shards_[TextHash{}(TextPairView(coll, field)) % kShards];
}

template <typename F>
bool SortedIndexes::read_index(std::string_view coll, std::string_view field, F&& f) const {
  const Shard& s = shard(coll, field);
  std::shared_lock lock(s.mu);
  auto it = s.indexes.find(TextPairView(coll, field));
  if (it == s.indexes.end()) return false;
  // The callback runs with the shared lock held and must not let a reference into the index
  // escape, as a writer may change the tree once the lock is gone.
  f(it->second);
  return true;
}

SortedIndexes::SortedIndexes() {
  // An empty version is published at once, so the lock-free readers can follow the pointer without
  // a null check.
  versions_.push_back(std::make_unique<const Registered>());
  registered_.store(versions_.back().get(), std::memory_order_release);
}

bool SortedIndexes::has(std::string_view coll, std::string_view field) const {
  // The acquire load pairs with the release store in register_index, so the set behind the pointer
  // is seen fully built. It stays valid after a newer one is published because versions_ keeps the
  // old ones.
  return registered_.load(std::memory_order_acquire)->pairs.contains(TextPairView(coll, field));
}

bool SortedIndexes::has_any(std::string_view coll) const {
  return registered_.load(std::memory_order_acquire)->colls.contains(coll);
}

void SortedIndexes::register_index(std::string_view coll, std::string_view field) {
  Shard& s = shard(coll, field);
  std::unique_lock lock(s.mu);
  // Registering a pair again leaves its filled index alone and publishes nothing.
  auto [it, inserted] = s.indexes.try_emplace(TextPair(coll, field));
  if (inserted) {
    // Published under the shard lock, so whoever is told the index exists
    // finds it, and finds the count raised.
    std::lock_guard registry_lock(registry_mu_);
    versions_.reserve(versions_.size() + 1);  // the push below cannot fail
    // Readers may be using the current version without a lock, so the change is made on a private
    // copy.
    auto next = std::make_unique<Registered>(*versions_.back());
    next->pairs.emplace(coll, field);
    next->colls.emplace(coll);
    count_.fetch_add(1, std::memory_order_seq_cst);
    registered_.store(next.get(), std::memory_order_release);
    versions_.push_back(std::move(next));
  }
}

void SortedIndexes::insert(std::string_view coll, std::string_view field,
                           const boost::json::value& value, std::string_view hash) {
  // The entry a new value needs is made before the lock is taken, so that
  // writers of one index hold it for the tree's comparisons and links only,
  // not for the allocations. A value listed already takes the hash instead.
  Index::node_type fresh;
  {
    // A throwaway map is the way to get a node: the entry is built in it and then extracted, ready
    // to be linked into the real tree without allocating.
    Index scratch;
    HashList list;
    list.insert(hash);
    scratch.emplace(OrderedValue::from(value), std::move(list));
    fresh = scratch.extract(scratch.begin());
  }
  Shard& s = shard(coll, field);
  std::unique_lock lock(s.mu);
  auto it = s.indexes.find(TextPairView(coll, field));
  if (it == s.indexes.end()) return;
  Index& index = it->second;
  auto placed = index.insert(std::move(fresh));
  if (!placed.inserted) {
    // The key exists, so its list takes the hash, ignoring one it already has. The unused node
    // moves to a variable declared before the lock and thus destroyed after it.
    placed.position->second.insert(hash);
    fresh = std::move(placed.node);  // freed once the lock is let go
  }
}

void SortedIndexes::remove(std::string_view coll, std::string_view field,
                           const boost::json::value& value, std::string_view hash) {
  Shard& s = shard(coll, field);
  std::unique_lock lock(s.mu);
  auto it = s.indexes.find(TextPairView(coll, field));
  if (it == s.indexes.end()) return;
  Index& index = it->second;
  auto key = index.find(value);
  if (key == index.end()) return;
  // A key goes away with its last hash, so walks don't pass over values that nothing holds. A hash
  // that was not listed changes nothing.
  if (key->second.remove(hash) && key->second.empty()) index.erase(key);
}

std::vector<std::string> SortedIndexes::lookup(std::string_view coll, std::string_view field,
                                               const boost::json::value& value) const {
  std::vector<std::string> out;
  read_index(coll, field, [&](const Index& index) {
    auto key = index.find(value);
    if (key == index.end()) return;
    out.reserve(key->second.size());
    key->second.for_each([&](const std::string& h) { out.push_back(h); });
  });
  return out;
}

template <typename F>
void SortedIndexes::walk_range(const Index& index, const boost::json::value* lower,
                               const boost::json::value* upper, bool lower_inclusive,
                               bool upper_inclusive, F&& f) const {
  // Without this check, crossed bounds would put the start after the end and the loop would run
  // off the tree. Equal bounds do the same when both are exclusive: for 5 and 5 the start is past
  // key 5 and the end is at it.
  if (lower && upper) {
    int c = compare_values(*lower, *upper);
    if (c > 0 || (c == 0 && !(lower_inclusive && upper_inclusive))) return;
  }
  // With keys 1, 3, 5, 7 and bounds 3 and 7, including only the lower one walks 3 and 5, and
  // including only the upper one walks 5 and 7.
  auto first = !lower ? index.begin()
                      : (lower_inclusive ? index.lower_bound(*lower) : index.upper_bound(*lower));
  auto end = !upper ? index.end()
                    : (upper_inclusive ? index.upper_bound(*upper) : index.lower_bound(*upper));
  for (auto it = first; it != end; ++it) f(it->second);
}

std::vector<std::string> SortedIndexes::range(std::string_view coll, std::string_view field,
                                              const boost::json::value* lower,
                                              const boost::json::value* upper, bool lower_inclusive,
                                              bool upper_inclusive) const {
  std::vector<std::string> out;
  read_index(coll, field, [&](const Index& index) {
    walk_range(index, lower, upper, lower_inclusive, upper_inclusive, [&](const HashList& list) {
      list.for_each([&](const std::string& h) { out.push_back(h); });
    });
  });
  return out;
}

size_t SortedIndexes::range_len(std::string_view coll, std::string_view field,
                                const boost::json::value* lower, const boost::json::value* upper,
                                bool lower_inclusive, bool upper_inclusive) const {
  size_t n = 0;
  read_index(coll, field, [&](const Index& index) {
    // Adds up the live count of each list, so the cost follows the number of keys in range, not of
    // hashes.
    walk_range(index, lower, upper, lower_inclusive, upper_inclusive,
               [&](const HashList& list) { n += list.size(); });
  });
  return n;
}

namespace {

// The first k hashes met walking keys from `first` to `last`.
template <typename It>
std::vector<std::string> take_k(It first, It last, size_t k) {
  std::vector<std::string> out;
  // The limit is tested here between keys and again inside a list. For k = 3 and lists of 2 and 4
  // hashes, the first gives both and the second stops after one; k = 0 never enters the loop.
  for (It it = first; it != last && out.size() < k; ++it) {
    it->second.for_each_until([&](const std::string& h) {
      out.push_back(h);
      return out.size() < k;
    });
  }
  return out;
}

}  // namespace

std::vector<std::string> SortedIndexes::top_k_asc(std::string_view coll, std::string_view field,
                                                  size_t k) const {
  std::vector<std::string> out;
  read_index(coll, field, [&](const Index& index) { out = take_k(index.begin(), index.end(), k); });
  return out;
}

std::vector<std::string> SortedIndexes::top_k_desc(std::string_view coll, std::string_view field,
                                                   size_t k) const {
  std::vector<std::string> out;
  // Reverse iterators turn only the order of the keys; each list is still read from its front.
  read_index(coll, field,
             [&](const Index& index) { out = take_k(index.rbegin(), index.rend(), k); });
  return out;
}

}  // namespace kelm::sorted

#include "engine/history.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

#include "engine/db.h"

namespace kelm::db {

uint64_t floor_of(const json::value& data) {
  const json::object* o = data.if_object();
  if (!o) return 0;
  const json::value* f = o->if_contains("floor");
  if (!f) return 0;
  if (f->is_uint64()) return f->get_uint64();
  if (f->is_int64() && f->get_int64() >= 0) return static_cast<uint64_t>(f->get_int64());
  return 0;
}

std::string add_tombstone(std::string_view newest, const std::optional<std::string>& older) {
  std::string out(newest);
  if (older && !older->empty()) {
    out += '\n';
    out += *older;
  }
  return out;
}

std::vector<std::string_view> tombstones(std::string_view entry) {
  std::vector<std::string_view> out;
  while (!entry.empty()) {
    size_t end = entry.find('\n');
    std::string_view line = entry.substr(0, end);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    entry.remove_prefix(end + 1);
  }
  return out;
}

bool is_dropped_record(const json::value& data) {
  const json::object* o = data.if_object();
  if (!o) return false;
  const json::value* d = o->if_contains("dropped");
  return d && d->is_bool() && d->get_bool();
}

namespace {

// Per thread, so that counting costs readers nothing shared.
thread_local uint64_t t_nodes_read = 0;

}  // namespace

uint64_t Db::nodes_read_on_this_thread() {
  return t_nodes_read;
}

std::optional<store::Node> Db::read_node(std::string_view hash) const {
  ++t_nodes_read;
  try {
    return store_.read(hash);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<const store::Node> Db::read_shared(std::string_view hash) const {
  ++t_nodes_read;
  try {
    return store_.read_shared(hash);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<store::Node> Db::walk_back_to(std::string_view hash, uint64_t seq) const {
  std::optional<store::Node> node = read_node(hash);
  while (node && seq < node->seq) {
    if (!node->prev) return std::nullopt;
    // Copy the hash out before the node it lives in is replaced.
    const std::string prev = std::move(*node->prev);
    node = read_node(prev);
  }
  return node;
}

std::optional<store::Node> Db::get_as_of(std::string_view coll, std::string_view id,
                                         uint64_t seq) const {
  if (std::optional<std::string> current = ids_.get(coll, id)) {
    if (std::optional<store::Node> n = walk_back_to(*current, seq)) return n;
  }
  // Not alive at `seq` on the current chain: it may have been alive then in
  // one of the lives that deletes ended, newest first. A delete at or before
  // `seq` means no earlier life can hold it.
  std::optional<std::string> graves = graveyard_.get(coll, id);
  if (!graves) return std::nullopt;
  for (std::string_view tomb_hash : tombstones(*graves)) {
    std::optional<store::Node> tomb = read_node(tomb_hash);
    if (!tomb || seq >= tomb->seq) return std::nullopt;
    if (!tomb->prev) continue;
    if (std::optional<store::Node> n = walk_back_to(*tomb->prev, seq)) return n;
  }
  return std::nullopt;
}

std::vector<std::string> Db::list_ids_including_deleted(std::string_view coll) const {
  // Both lists come sorted and free of duplicates, so a union merges them.
  std::vector<std::string> live = ids_.list_ids(coll);
  std::vector<std::string> dead = graveyard_.list_ids(coll);
  if (dead.empty()) return live;
  std::vector<std::string> out;
  out.reserve(live.size() + dead.size());
  std::set_union(std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()),
                 std::make_move_iterator(dead.begin()), std::make_move_iterator(dead.end()),
                 std::back_inserter(out));
  return out;
}

uint64_t Db::history_floor() const {
  std::optional<std::string> h = ids_.get(kMeta, kHistoryFloorId);
  if (!h) return 0;
  std::optional<store::Node> node = read_node(*h);
  return node ? floor_of(node->data) : 0;
}

std::vector<store::Node> Db::list(std::string_view coll) const {
  std::vector<index::IdIndex::Entry> entries = ids_.list_entries(coll);
  std::vector<store::Node> out;
  out.reserve(entries.size());
  std::array<char, 64> buf;
  for (const index::IdIndex::Entry& e : entries) {
    if (std::optional<store::Node> n = read_node(e.value.text(buf))) out.push_back(std::move(*n));
  }
  return out;
}

namespace {

// Reads the listed hashes in order, passing over those that cannot be read.
std::vector<store::Node> read_all(const Db& db, const std::vector<std::string>& hashes) {
  std::vector<store::Node> out;
  out.reserve(hashes.size());
  for (const std::string& h : hashes) {
    if (std::optional<store::Node> n = db.read_node(h)) out.push_back(std::move(*n));
  }
  return out;
}

const json::value* top_level(const json::value& data, std::string_view field) {
  const json::object* o = data.if_object();
  return o ? o->if_contains(field) : nullptr;
}

// Without an index: the whole collection sorted by the field's value (null
// when absent), ties kept in id order, cut to k.
std::vector<store::Node> order_by_scan(const Db& db, std::string_view coll, std::string_view field,
                                       size_t k, bool descending) {
  std::vector<store::Node> nodes = db.list(coll);
  struct Key {
    const json::value* value;
    size_t pos;  // position in id order, the tie-breaker that keeps the sort stable
  };
  std::vector<Key> keys;
  keys.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const json::value* v = top_level(nodes[i].data, field);
    keys.push_back({v ? v : &json::null_value(), i});
  }
  auto less = [descending](const Key& a, const Key& b) {
    int c = descending ? sorted::compare_values(*b.value, *a.value)
                       : sorted::compare_values(*a.value, *b.value);
    return c != 0 ? c < 0 : a.pos < b.pos;
  };
  const size_t take = std::min(k, keys.size());
  std::partial_sort(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(take), keys.end(), less);
  std::vector<store::Node> out;
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(std::move(nodes[keys[i].pos]));
  return out;
}

}  // namespace

std::optional<std::vector<store::Node>> Db::index_lookup(
    std::string_view coll, std::string_view field, std::span<const json::value> values) const {
  if (!sorted_.has(coll, field)) return std::nullopt;
  if (values.size() == 1) {
    // One value's list never holds a hash twice.
    return read_all(*this, sorted_.lookup(coll, field, values[0]));
  }
  std::vector<store::Node> out;
  std::unordered_set<std::string> seen;
  for (const json::value& v : values) {
    for (std::string& h : sorted_.lookup(coll, field, v)) {
      auto [it, fresh] = seen.insert(std::move(h));
      if (!fresh) continue;
      if (std::optional<store::Node> n = read_node(*it)) out.push_back(std::move(*n));
    }
  }
  return out;
}

std::optional<std::vector<store::Node>> Db::range_scan(
    std::string_view coll, std::string_view field, const json::value* lower,
    const json::value* upper, bool lower_inclusive, bool upper_inclusive) const {
  if (!sorted_.has(coll, field)) return std::nullopt;
  return read_all(*this,
                  sorted_.range(coll, field, lower, upper, lower_inclusive, upper_inclusive));
}

std::vector<store::Node> Db::order_by_asc(std::string_view coll, std::string_view field,
                                          size_t k) const {
  if (sorted_.has(coll, field)) return read_all(*this, sorted_.top_k_asc(coll, field, k));
  return order_by_scan(*this, coll, field, k, false);
}

std::vector<store::Node> Db::order_by_desc(std::string_view coll, std::string_view field,
                                           size_t k) const {
  if (sorted_.has(coll, field)) return read_all(*this, sorted_.top_k_desc(coll, field, k));
  return order_by_scan(*this, coll, field, k, true);
}

void Db::create_sorted_index(std::string_view coll, std::string_view field) {
  sorted_.register_index(coll, field);
  for (const std::string& id : ids_.list_ids(coll)) {
    // Writers hold the document's lock from reading its previous version to
    // updating the indexes, so under it the current version cannot be
    // replaced between our read and our insert.
    auto guard = lock_document(coll, id);
    std::optional<std::string> h = ids_.get(coll, id);
    if (!h) continue;
    std::optional<store::Node> node = read_node(*h);
    if (!node) continue;
    const json::value* v = top_level(node->data, field);
    if (!v) continue;
    sorted_.insert(coll, field, *v, *h);
    // Not every mover of the id index takes the document lock (the start-up
    // scan rebuilds it on its own thread), so check again and take back an
    // entry whose version was replaced meanwhile.
    if (ids_.get(coll, id) != h) sorted_.remove(coll, field, *v, *h);
  }
}

}  // namespace kelm::db

// Db's reads through the sorted indexes (lookups, range scans, ordered
// reads, with a whole-collection sort where a field has no index) and the
// creation of a sorted index from the current documents.
#include <algorithm>
#include <unordered_set>

#include "engine/db.h"

namespace kelm::db {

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

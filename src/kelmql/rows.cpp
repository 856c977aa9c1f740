#include "kelmql/rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/quote.h"
#include "engine/node_cache.h"
#include "engine/sorted.h"
#include "kelmql/predicate.h"

namespace kelm::kelmql {

namespace bj = boost::json;

namespace {

enum class Pseudo : uint8_t { None, Id, Seq, Coll, Hash };

Pseudo pseudo_of(std::string_view name) {
  if (name.size() < 3 || name[0] != '_') return Pseudo::None;
  if (name == "_id") return Pseudo::Id;
  if (name == "_seq") return Pseudo::Seq;
  if (name == "_coll") return Pseudo::Coll;
  if (name == "_hash") return Pseudo::Hash;
  return Pseudo::None;
}

// One sort key of one row, resolved once before sorting. Pseudo-fields are
// compared on the node's own members, without building JSON values.
struct SortCell {
  const json::value* v = nullptr;  // document / row field (nullptr: null)
  std::string_view s;              // _id, _coll, _hash
  uint64_t n = 0;                  // _seq
};

int compare_cells(const SortCell& a, const SortCell& b, Pseudo mode) {
  switch (mode) {
    case Pseudo::None:
      return sorted::compare_values(a.v ? *a.v : json::null_value(),
                                    b.v ? *b.v : json::null_value());
    case Pseudo::Seq:
      // Sequence numbers sort as the doubles they convert to, like every number.
      return sorted::compare_doubles(static_cast<double>(a.n), static_cast<double>(b.n));
    default: {
      int c = a.s.compare(b.s);  // bytewise, as unsigned bytes
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

// Stable sort of rows through a table of resolved keys; `fill(row, key, mode)`
// gives one cell.
template <typename Row, typename Fill>
void sort_rows(std::vector<Row>& rows, const std::vector<OrderKey>& keys,
               const std::vector<Pseudo>& modes, Fill&& fill) {
  const size_t n = rows.size(), k = keys.size();
  if (n < 2 || k == 0) return;
  std::vector<SortCell> cells(n * k);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < k; ++j) cells[i * k + j] = fill(rows[i], keys[j], modes[j]);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t j = 0; j < k; ++j) {
      int c = compare_cells(cells[a * k + j], cells[b * k + j], modes[j]);
      if (c != 0) return keys[j].desc ? c > 0 : c < 0;
    }
    return false;
  });
  std::vector<Row> out;
  out.reserve(n);
  for (size_t i : order) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

// The text a group key is known by: "null" for null or missing, a string as
// itself, anything else as compact JSON.
std::string group_key_text(const json::value* v) {
  if (!v || v->is_null()) return "null";
  if (const bj::string* s = v->if_string()) return std::string(s->data(), s->size());
  return json::to_string(*v);
}

// Running state of one group. The sums, minima and maxima are folded as the
// values arrive, in candidate order, which gives the same results as keeping
// every value and reducing at the end.
struct Group {
  uint64_t count = 0;
  uint64_t nfloats = 0;  // numeric values seen
  bool all_int = true;   // no value that is not a signed 64-bit integer
  int64_t isum = 0;
  bool isum_overflow = false;
  int64_t imin = std::numeric_limits<int64_t>::max();
  int64_t imax = std::numeric_limits<int64_t>::min();
  double fsum = -0.0;
  double fmin = std::numeric_limits<double>::infinity();
  double fmax = -std::numeric_limits<double>::infinity();

  void add_double(double d) {
    ++nfloats;
    fsum += d;
    if (d < fmin) fmin = d;
    if (d > fmax) fmax = d;
  }
  void add_int(int64_t i) {
    add_double(static_cast<double>(i));
    if (!isum_overflow && __builtin_add_overflow(isum, i, &isum)) isum_overflow = true;
    imin = std::min(imin, i);
    imax = std::max(imax, i);
  }
  void add(const json::value* v) {
    if (!v) return;
    switch (v->kind()) {
      case bj::kind::int64:
        add_int(v->get_int64());
        break;
      case bj::kind::uint64: {
        uint64_t u = v->get_uint64();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          add_int(static_cast<int64_t>(u));
        } else {
          add_double(static_cast<double>(u));
          all_int = false;
        }
        break;
      }
      case bj::kind::double_:
        add_double(v->get_double());
        all_int = false;
        break;
      default:
        break;  // not a number: counted, not aggregated
    }
  }
};

json::value finite_or_null(double d) {
  return std::isfinite(d) ? json::value(d) : json::value();
}

json::value group_value(const Group& g, AggKind kind) {
  if (kind == AggKind::Count) return json::value(g.count);
  if (g.nfloats == 0) return json::value();
  const bool ints = g.all_int;  // with nfloats > 0, every value seen was an integer
  switch (kind) {
    case AggKind::Sum:
      if (ints && !g.isum_overflow) return json::value(g.isum);
      return finite_or_null(g.fsum);
    case AggKind::Avg:
      return finite_or_null(g.fsum / static_cast<double>(g.nfloats));
    case AggKind::Min:
      return ints ? json::value(g.imin) : finite_or_null(g.fmin);
    case AggKind::Max:
      return ints ? json::value(g.imax) : finite_or_null(g.fmax);
    case AggKind::Count:
      break;
  }
  return json::value();
}

// The text a grouped row sorts by when no ORDER BY is given.
std::string group_sort_text(const json::value& row, std::string_view field) {
  const json::value* v = row_field(row, field);
  if (!v || v->is_null()) return {};
  if (const bj::string* s = v->if_string()) return std::string(s->data(), s->size());
  return json::to_string(*v);
}

[[noreturn]] void refuse_on_catalogue(std::string_view clause, std::string_view collection) {
  throw Error::format(
      "{} is not supported on the catalogue table {} — a catalogue is synthesised from the "
      "current database, so it has no history, no causal edges and nothing to aggregate. "
      "Query the collection itself for those",
      clause, quote_debug(collection));
}

}  // namespace

bool is_pseudo_field(std::string_view name) {
  return pseudo_of(name) != Pseudo::None;
}

const json::value* NodeLookup::operator()(std::string_view name) const {
  switch (pseudo_of(name)) {
    case Pseudo::Id:
      scratch_ = bj::string(node_->id);
      return &scratch_;
    case Pseudo::Seq:
      scratch_ = node_->seq;
      return &scratch_;
    case Pseudo::Coll:
      scratch_ = bj::string(node_->coll);
      return &scratch_;
    case Pseudo::Hash:
      scratch_ = bj::string(node_->hash);
      return &scratch_;
    case Pseudo::None:
      break;
  }
  return row_field(node_->data, name);
}

namespace {

// The node's own keys of a row, in the order node_to_json sets them.
enum class OwnKey : uint8_t { Id, Hash, Seq, Coll, ValidFrom, ValidTo, CausedBy, None };
constexpr std::string_view kOwnKeys[] = {"_id",         "_hash",     "_seq",      "_coll",
                                         "_valid_from", "_valid_to", "_caused_by"};

bool has_own(const store::Node& node, OwnKey k) {
  switch (k) {
    case OwnKey::ValidFrom:
      return node.valid_from.has_value();
    case OwnKey::ValidTo:
      return node.valid_to.has_value();
    case OwnKey::CausedBy:
      return !node.caused_by.empty();
    case OwnKey::None:
      return false;
    default:
      return true;
  }
}

OwnKey own_key(const store::Node& node, std::string_view name) {
  if (name.size() < 3 || name[0] != '_') return OwnKey::None;
  for (size_t i = 0; i < std::size(kOwnKeys); ++i) {
    if (name == kOwnKeys[i]) {
      auto k = static_cast<OwnKey>(i);
      return has_own(node, k) ? k : OwnKey::None;
    }
  }
  return OwnKey::None;
}

// The text of one of the node's own keys that are text: all but "_seq" and
// "_caused_by" (and None), for which it is none.
std::optional<std::string_view> own_text(const store::Node& node, OwnKey k) {
  switch (k) {
    case OwnKey::Id:
      return node.id;
    case OwnKey::Hash:
      return node.hash;
    case OwnKey::Coll:
      return node.coll;
    case OwnKey::ValidFrom:
      return *node.valid_from;
    case OwnKey::ValidTo:
      return *node.valid_to;
    default:
      return std::nullopt;
  }
}

void write_own(std::string& out, const store::Node& node, OwnKey k) {
  if (std::optional<std::string_view> text = own_text(node, k))
    return json::write_string(out, *text);
  switch (k) {
    case OwnKey::Seq:
      return json::write_uint(out, node.seq);
    case OwnKey::CausedBy: {
      out.push_back('[');
      for (size_t i = 0; i < node.caused_by.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::write_string(out, node.caused_by[i]);
      }
      out.push_back(']');
      return;
    }
    default:
      return;
  }
}

// The value of one of the node's own keys, in the memory of `sp`.
json::value own_value(const store::Node& node, OwnKey k, const bj::storage_ptr& sp = {}) {
  if (std::optional<std::string_view> text = own_text(node, k))
    return json::value(bj::string(*text, sp));
  switch (k) {
    case OwnKey::Seq:
      return json::value(node.seq, sp);
    case OwnKey::CausedBy: {
      json::array causes(sp);
      causes.reserve(node.caused_by.size());
      for (const std::string& h : node.caused_by) causes.emplace_back(h);
      return json::value(std::move(causes));
    }
    default:
      return json::value(sp);
  }
}

// Sets the node's own keys on a row that already holds the document's keys.
void add_node_keys(json::object& obj, const store::Node& node) {
  for (size_t i = 0; i < std::size(kOwnKeys); ++i) {
    const auto k = static_cast<OwnKey>(i);
    if (has_own(node, k)) obj[kOwnKeys[i]] = own_value(node, k);
  }
}

}  // namespace

json::value field_value(const store::Node& node, std::string_view name) {
  NodeLookup lookup(node);  // owns the value a pseudo-field is built in
  const json::value* v = lookup(name);
  return v ? *v : json::value();
}

json::value node_to_json(const store::Node& node) {
  json::value out(bj::object_kind);
  json::object& obj = out.get_object();
  if (const json::object* doc = node.data.if_object()) obj = *doc;
  add_node_keys(obj, node);
  return out;
}

json::value node_to_json(store::Node&& node) {
  json::value out(bj::object_kind);
  if (node.data.is_object()) out = std::move(node.data);
  add_node_keys(out.get_object(), node);
  return out;
}

namespace {

const store::Node& node_of(const store::Node& node) {
  return node;
}
const store::Node& node_of(const NodeRef& node) {
  return *node;
}

template <typename Row>
void sort_nodes(std::vector<Row>& rows, const std::vector<OrderKey>& keys) {
  std::vector<Pseudo> modes;
  modes.reserve(keys.size());
  for (const OrderKey& k : keys) modes.push_back(pseudo_of(k.field));
  sort_rows(rows, keys, modes, [](const Row& row, const OrderKey& key, Pseudo mode) {
    const store::Node& node = node_of(row);
    SortCell c;
    switch (mode) {
      case Pseudo::None:
        c.v = row_field(node.data, key.field);
        break;
      case Pseudo::Id:
        c.s = node.id;
        break;
      case Pseudo::Seq:
        c.n = node.seq;
        break;
      case Pseudo::Coll:
        c.s = node.coll;
        break;
      case Pseudo::Hash:
        c.s = node.hash;
        break;
    }
    return c;
  });
}

}  // namespace

json::value node_to_json(NodeRef&& node) {
  // Nothing else holds it (the cache let it go, or it never was cached): the
  // node was made mutable and is ours alone, so its document can be taken.
  // A node from a thread's table of the cache counts only that table's
  // references, so it is never taken.
  if (node.use_count() == 1 && !store::NodeCache::from_thread_table(node))
    return node_to_json(std::move(const_cast<store::Node&>(*node)));
  return node_to_json(*node);
}

const json::value* node_row_field(const store::Node& node, std::string_view key,
                                  json::value& scratch) {
  const OwnKey k = own_key(node, key);
  if (k == OwnKey::None) {
    const json::object* doc = node.data.if_object();
    return doc ? doc->if_contains(key) : nullptr;
  }
  // A reader takes one cell after another into the same scratch: a text
  // key's characters go into the string it already holds.
  const std::optional<std::string_view> text = own_text(node, k);
  if (!text) {
    scratch = own_value(node, k, scratch.storage());
  } else if (bj::string* s = scratch.if_string()) {
    s->assign(*text);
  } else {
    scratch.emplace_string().assign(*text);
  }
  return &scratch;
}

json::value node_to_json_keys(const store::Node& node, std::span<const std::string_view> keys,
                              bj::storage_ptr sp) {
  json::value out(bj::object_kind, std::move(sp));
  json::object& obj = out.get_object();
  obj.reserve(keys.size());
  // emplace keeps the first value of a key named twice. A node's own value
  // is made in the row's memory, so that it is moved in, not copied.
  json::value scratch(obj.storage());
  for (std::string_view name : keys) {
    const json::value* v = node_row_field(node, name, scratch);
    if (v == &scratch) {
      obj.emplace(name, std::move(scratch));
    } else if (v) {
      obj.emplace(name, *v);
    }
  }
  return out;
}

void write_row(std::string& out, const store::Node& node) {
  out.push_back('{');
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
    out.push_back(':');
  };
  // A document key named like one of the node's own keys keeps its place
  // and shows the node's value.
  std::array<bool, std::size(kOwnKeys)> written{};
  if (const json::object* doc = node.data.if_object()) {
    for (const auto& kv : *doc) {
      std::string_view name(kv.key().data(), kv.key().size());
      key(name);
      OwnKey k = own_key(node, name);
      if (k == OwnKey::None) {
        json::write(out, kv.value());
      } else {
        write_own(out, node, k);
        written[static_cast<size_t>(k)] = true;
      }
    }
  }
  for (size_t i = 0; i < std::size(kOwnKeys); ++i) {
    auto k = static_cast<OwnKey>(i);
    if (written[i] || !has_own(node, k)) continue;
    key(kOwnKeys[i]);
    write_own(out, node, k);
  }
  out.push_back('}');
}

void sort_by_keys(std::vector<store::Node>& rows, const std::vector<OrderKey>& keys) {
  sort_nodes(rows, keys);
}

void sort_by_keys(std::vector<NodeRef>& rows, const std::vector<OrderKey>& keys) {
  sort_nodes(rows, keys);
}

void sort_by_keys(std::vector<json::value>& rows, const std::vector<OrderKey>& keys) {
  std::vector<Pseudo> modes(keys.size(), Pseudo::None);
  sort_rows(rows, keys, modes, [](const json::value& row, const OrderKey& key, Pseudo) {
    SortCell c;
    c.v = row_field(row, key.field);
    return c;
  });
}

namespace {

template <typename Row>
std::vector<json::value> aggregate_nodes(const std::vector<Row>& candidates,
                                         const Aggregate& aggregate) {
  std::vector<std::string> keys;  // first-seen order
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> by_key;

  for (const Row& row : candidates) {
    NodeLookup lookup(node_of(row));
    size_t gi = 0;
    if (aggregate.group_by) {
      std::string key = group_key_text(lookup(*aggregate.group_by));
      auto [it, inserted] = by_key.try_emplace(std::move(key), groups.size());
      if (inserted) {
        keys.push_back(it->first);
        groups.emplace_back();
      }
      gi = it->second;
    } else if (groups.empty()) {
      keys.emplace_back();
      groups.emplace_back();
    }
    Group& g = groups[gi];
    ++g.count;
    if (aggregate.field) g.add(lookup(*aggregate.field));
  }
  if (!aggregate.group_by && groups.empty()) {
    keys.emplace_back();
    groups.emplace_back();
  }

  std::string field_key;
  if (aggregate.field)
    field_key = fmt::format("{}_{}", agg_kind_name(aggregate.kind), *aggregate.field);

  std::vector<json::value> rows;
  rows.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    json::value value = group_value(groups[i], aggregate.kind);
    json::value row(bj::object_kind);
    json::object& obj = row.get_object();
    // operator[] keeps an existing key's position, so a group field named
    // like a later key ("count", "value") keeps the first place and takes the
    // later value.
    if (aggregate.group_by) obj[*aggregate.group_by] = keys[i];
    obj["count"] = groups[i].count;
    if (aggregate.field) obj[field_key] = value;
    obj["value"] = std::move(value);
    rows.push_back(std::move(row));
  }
  return rows;
}

template <typename Row>
std::vector<json::value> finish_nodes(const std::vector<Row>& candidates, const Query& query) {
  const Aggregate& aggregate = *query.aggregate;
  std::vector<json::value> rows = aggregate_nodes(candidates, aggregate);
  if (query.having) {
    std::erase_if(rows,
                  [&](const json::value& row) { return !eval_pred_on_row(row, *query.having); });
  }
  if (!query.order_by.empty()) {
    sort_by_keys(rows, query.order_by);
  } else if (aggregate.group_by && rows.size() > 1) {
    // Group keys sort as text, so 10 comes before 9.
    std::vector<std::pair<std::string, size_t>> texts;
    texts.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      texts.emplace_back(group_sort_text(rows[i], *aggregate.group_by), i);
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json::value> out;
    out.reserve(rows.size());
    for (auto& t : texts) out.push_back(std::move(rows[t.second]));
    rows = std::move(out);
  }
  paginate_in_place(rows, query.offset, query.limit);
  return rows;
}

}  // namespace

std::vector<json::value> finish_aggregate(const std::vector<NodeRef>& candidates,
                                          const Query& query) {
  return finish_nodes(candidates, query);
}

std::vector<json::value> query_rows(const Query& query, std::vector<json::value> rows) {
  if (query.as_of) refuse_on_catalogue("AS OF", query.collection);
  if (query.valid_at) refuse_on_catalogue("VALID AS OF", query.collection);
  if (query.trace) refuse_on_catalogue("TRACE", query.collection);
  if (query.traverse) refuse_on_catalogue("TRAVERSE", query.collection);
  if (query.search) refuse_on_catalogue("SEARCH", query.collection);
  if (query.aggregate) refuse_on_catalogue("an aggregate", query.collection);
  if (query.having) refuse_on_catalogue("HAVING", query.collection);

  if (query.where) {
    std::erase_if(rows,
                  [&](const json::value& row) { return !eval_pred_on_row(row, *query.where); });
  }
  if (!query.order_by.empty()) sort_by_keys(rows, query.order_by);
  paginate_in_place(rows, query.offset, query.limit);
  return rows;
}

}  // namespace kelm::kelmql

#include "kelmql/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "common/error.h"
#include "common/sharded_map.h"
#include "engine/db.h"
#include "engine/index.h"
#include "engine/node.h"
#include "engine/node_cache.h"
#include "engine/sorted.h"
#include "kelmql/parser.h"
#include "kelmql/predicate.h"
#include "kelmql/rows.h"
#include "query/regex.h"

namespace kelm::kelmql {

namespace {

using store::Node;
using Nodes = std::vector<NodeRef>;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

// ---- plan choice ----

// Folds a later plan for the same field into the kept one.
void merge_plan(IndexPlan& kept, IndexPlan&& later) {
  if (later.kind == IndexPlan::Kind::In) {
    if (kept.kind == IndexPlan::Kind::Range) kept = std::move(later);
    return;  // a second IN on the field is dropped
  }
  if (kept.kind == IndexPlan::Kind::In) return;  // a range never widens an IN
  // Two ranges intersect; on equal bounds the kept one and its inclusiveness stay.
  if (later.lo && (!kept.lo || sorted::compare_values(*later.lo, *kept.lo) > 0)) {
    kept.lo = std::move(later.lo);
    kept.lo_incl = later.lo_incl;
  }
  if (later.hi && (!kept.hi || sorted::compare_values(*later.hi, *kept.hi) < 0)) {
    kept.hi = std::move(later.hi);
    kept.hi_incl = later.hi_incl;
  }
}

uint64_t plan_cost(const db::Db& db, std::string_view coll, const IndexPlan& plan) {
  if (!db.sorted().has(coll, plan.field)) return kU64Max;
  if (plan.kind == IndexPlan::Kind::In) {
    uint64_t sum = 0;
    for (const json::value& v : plan.values)
      sum = saturating_add(sum, db.sorted().range_len(coll, plan.field, &v, &v, true, true));
    return sum;
  }
  return db.sorted().range_len(coll, plan.field, plan.lo ? &*plan.lo : nullptr,
                               plan.hi ? &*plan.hi : nullptr, plan.lo_incl, plan.hi_incl);
}

// ---- reads that never fail a query ----

NodeRef current_node(const db::Db& db, std::string_view coll, std::string_view id) {
  std::optional<std::string> hash = db.ids().get(coll, id);
  if (!hash) return nullptr;
  return db.read_shared(*hash);
}

// Nodes that a storage read handed over by value, shared from here on.
Nodes share(std::vector<Node>&& nodes) {
  Nodes out;
  out.reserve(nodes.size());
  for (Node& n : nodes) out.push_back(std::make_shared<Node>(std::move(n)));
  return out;
}

// Charges the statement's budget for each candidate as it is gathered, so an
// over-budget read stops at the node that passes the budget.
class Gathered {
 public:
  explicit Gathered(StatementGuard* guard) : guard_(guard) {}
  void add(NodeRef node) {
    if (guard_) guard_->charge(store::node_bytes(*node));
    nodes_.push_back(std::move(node));
  }
  void add_all(Nodes&& nodes) {
    if (nodes_.empty() && !guard_) {
      nodes_ = std::move(nodes);
      return;
    }
    for (NodeRef& n : nodes) add(std::move(n));
  }
  Nodes take() { return std::move(nodes_); }

 private:
  StatementGuard* guard_;
  Nodes nodes_;
};

// ---- filters ----

bool valid_at(const Node& node, std::string_view t) {
  if (node.valid_from && std::string_view(*node.valid_from) > t) return false;
  if (node.valid_to && !(std::string_view(*node.valid_to) > t)) return false;
  return true;
}

// WHERE, VALID AS OF and SEARCH, tested in that order on one node at a time.
class Filter {
 public:
  Filter(const Query& q, StatementGuard* guard) : q_(q), guard_(guard) {
    if (q.search) needle_ = std::string(lower_text(*q.search, buf_));
  }

  bool active() const { return q_.where || q_.valid_at || q_.search; }

  bool keeps(const Node& node) {
    if (guard_) guard_->check();
    if (q_.where && !eval_pred_with(NodeLookup(node), *q_.where)) return false;
    if (q_.valid_at && !valid_at(node, *q_.valid_at)) return false;
    if (q_.search && !search_hit(node)) return false;
    return true;
  }

 private:
  bool search_hit(const Node& node) {
    text_.clear();
    json::write(text_, node.data);
    return lower_text(text_, buf_).find(needle_) != std::string_view::npos;
  }

  const Query& q_;
  StatementGuard* guard_;
  std::string needle_, text_, buf_;
};

void filter(Nodes& nodes, const Query& q, StatementGuard* guard) {
  Filter f(q, guard);
  if (!f.active()) return;
  std::erase_if(nodes, [&](const NodeRef& node) { return !f.keeps(*node); });
}

// ---- paging in id order ----

// Where WHERE lets a walk in id order start: the tightest `_id >`, `_id >=`
// or `_id BETWEEN` with a string bound among the conjuncts. Ids compare
// bytewise with strings, exactly as the id index orders them, so every id
// before that point fails WHERE anyway.
std::optional<index::IdIndex::From> id_lower_bound(const Pred& pred) {
  std::optional<index::IdIndex::From> best;
  auto offer = [&](std::string_view id, bool inclusive) {
    if (!best || id > best->id || (id == best->id && !inclusive)) best = {id, inclusive};
  };
  auto offer_value = [&](const json::value& v, bool inclusive) {
    if (v.is_string())
      offer(std::string_view(v.get_string().data(), v.get_string().size()), inclusive);
  };
  switch (pred.kind) {
    case Pred::Kind::Cmp:
      if (pred.field == "_id" && (pred.op == CmpOp::Gt || pred.op == CmpOp::Ge))
        offer_value(pred.value, pred.op == CmpOp::Ge);
      break;
    case Pred::Kind::Between:
      if (pred.field == "_id" && !pred.negated) offer_value(pred.lo, true);
      break;
    case Pred::Kind::And:
      for (const Pred& child : pred.children) {
        if (auto b = id_lower_bound(child)) offer(b->id, b->inclusive);
      }
      break;
    default:
      break;
  }
  return best;
}

// Whether the candidates would be the whole collection in id order, kept by
// the filters and then only paged: nothing reorders, groups or replaces them.
bool pages_in_id_order(const Query& q) {
  return (q.limit || q.offset) && q.order_by.empty() && !q.aggregate && !q.trace && !q.traverse;
}

// What reading the whole collection in id order, keeping the nodes `keep`
// accepts (every node without it), dropping the first `skip` and stopping
// at `take` gives, read only as far as that reaches; ids before `from` are
// not looked at. The id index is listed a stretch of ids (with their hashes)
// at a time, each stretch twice the last, up to a bound.
template <typename OnNode>
void walk_in_id_order(const db::Db& db, std::string_view coll,
                      std::optional<index::IdIndex::From> from, uint64_t skip, uint64_t take,
                      Filter* keep, OnNode on_node) {
  if (take == 0) return;
  uint64_t taken = 0;
  constexpr uint64_t kMinStretch = 16, kMaxStretch = 4096;
  size_t stretch =
      static_cast<size_t>(std::clamp(saturating_add(skip, take), kMinStretch, kMaxStretch));
  uint64_t skipped = 0;
  std::string last;
  std::array<char, 64> buf;
  for (;;) {
    std::vector<index::IdIndex::Entry> entries = db.ids().list_entries(coll, stretch, from);
    for (const index::IdIndex::Entry& e : entries) {
      const index::Value::Raw* raw = e.value.raw();
      NodeRef node = raw ? db.read_shared(*raw) : db.read_shared(e.value.text(buf));
      if (!node || (keep && !keep->keeps(*node))) continue;
      if (skipped < skip) {
        ++skipped;
        continue;
      }
      on_node(std::move(node));
      if (++taken >= take) return;
    }
    if (entries.size() < stretch) return;
    last = std::move(entries.back().id);
    from = index::IdIndex::From{last, false};
    stretch = std::min<size_t>(stretch * 2, kMaxStretch);
  }
}

void read_in_id_order(const db::Db& db, std::string_view coll,
                      std::optional<index::IdIndex::From> from, uint64_t skip, uint64_t take,
                      Filter* keep, Gathered& out) {
  walk_in_id_order(db, coll, from, skip, take, keep,
                   [&out](NodeRef&& node) { out.add(std::move(node)); });
}

// The page that filtering the whole collection and then applying OFFSET and
// LIMIT would give.
void page_in_id_order(const db::Db& db, const Query& q, StatementGuard* guard, Gathered& out) {
  Filter keep(q, guard);
  std::optional<index::IdIndex::From> from;
  if (q.where) from = id_lower_bound(*q.where);
  read_in_id_order(db, q.collection, from, q.offset.value_or(0), q.limit.value_or(kU64Max),
                   keep.active() ? &keep : nullptr, out);
}

// ---- candidate rules ----

bool has_later_steps(const Query& q) {
  return q.where || q.search || q.valid_at || q.trace || q.traverse;
}

void time_travel(const db::Db& db, const Query& q, Gathered& out) {
  for (const std::string& id : db.list_ids_including_deleted(q.collection)) {
    if (std::optional<Node> n = db.get_as_of(q.collection, id, *q.as_of))
      out.add(std::make_shared<Node>(std::move(*n)));
  }
}

Nodes run_index_plan(const db::Db& db, std::string_view coll, const IndexPlan& plan) {
  std::optional<std::vector<Node>> hit;
  if (plan.kind == IndexPlan::Kind::In) {
    hit = db.index_lookup(coll, plan.field, std::span<const json::value>(plan.values));
  } else {
    hit = db.range_scan(coll, plan.field, plan.lo ? &*plan.lo : nullptr,
                        plan.hi ? &*plan.hi : nullptr, plan.lo_incl, plan.hi_incl);
  }
  // No index after all: read what the index would have narrowed down;
  // WHERE still filters it.
  if (!hit) return share(db.list(coll));
  return share(std::move(*hit));
}

void single_key_order(const db::Db& db, const Query& q, Gathered& out) {
  uint64_t need = kOrderNeedCap;
  if (!has_later_steps(q) && q.limit) need = saturating_add(*q.limit, q.offset.value_or(0));
  const OrderKey& key = q.order_by.front();
  const size_t k = static_cast<size_t>(need);
  if (!is_pseudo_field(key.field)) {
    out.add_all(share(key.desc ? db.order_by_desc(q.collection, key.field, k)
                               : db.order_by_asc(q.collection, key.field, k)));
    return;
  }
  // Pseudo-fields live on the node, not in the document: no sorted index
  // can serve them. Ascending ids are the id index's own order, so the
  // first `need` need no sort.
  if (key.field == "_id" && !key.desc)
    return read_in_id_order(db, q.collection, std::nullopt, 0, need, nullptr, out);
  Nodes all = share(db.list(q.collection));
  sort_by_keys(all, q.order_by);
  if (all.size() > k) all.resize(k);
  out.add_all(std::move(all));
}

// The candidates; `paged` is set when they are already filtered and paged.
Nodes gather(const db::Db& db, const Query& q, bool& paged, StatementGuard* guard) {
  Gathered out(guard);
  // 1. Point lookup by id.
  if (!q.as_of && !q.trace && q.where) {
    if (std::optional<std::string> id = id_point_lookup(*q.where)) {
      if (NodeRef node = current_node(db, q.collection, *id)) out.add(std::move(node));
      return out.take();
    }
  }
  if (q.as_of) {
    // 2. Time travel.
    time_travel(db, q, out);
  } else if (std::optional<IndexPlan> plan =
                 q.where ? choose_index_plan(db, q.collection, *q.where) : std::nullopt) {
    // 3. The cheapest sorted-index plan that WHERE implies.
    out.add_all(run_index_plan(db, q.collection, *plan));
  } else if (q.order_by.size() == 1 && !q.aggregate) {
    // 4. One ORDER BY key: read in order, as many as the query can use.
    single_key_order(db, q, out);
  } else if (q.limit && !has_later_steps(q) && !q.aggregate && q.order_by.empty() && !q.offset) {
    // 5. LIMIT alone: the first ids.
    read_in_id_order(db, q.collection, std::nullopt, 0, *q.limit, nullptr, out);
  } else if (pages_in_id_order(q)) {
    // 6. The whole collection, or only as much of it as the page needs.
    paged = true;
    page_in_id_order(db, q, guard, out);
  } else {
    read_in_id_order(db, q.collection, std::nullopt, 0, kU64Max, nullptr, out);
  }
  return out.take();
}

// ---- graph walks ----

// Breadth first from `start`, visiting at most `cap` nodes (the start
// included); the start node is already in hand, the others are read.
void trace_from(const db::Db& db, NodeRef&& start, std::string_view relation, uint64_t cap,
                Nodes& out) {
  if (cap == 0) return;
  std::vector<std::string> visits;
  std::unordered_set<std::string, TextHash, TextEqual> visited;
  std::deque<std::string> queue;
  visited.insert(start->hash);
  queue.push_back(start->hash);
  while (!queue.empty() && visits.size() < cap) {
    visits.push_back(std::move(queue.front()));
    queue.pop_front();
    if (visits.size() >= cap) break;  // targets found now could never be visited
    for (std::string& to : db.graph().outgoing(visits.back(), relation)) {
      if (visited.insert(to).second) queue.push_back(std::move(to));
    }
  }
  out.push_back(std::move(start));
  for (size_t i = 1; i < visits.size(); ++i) {
    if (NodeRef n = db.read_shared(visits[i])) out.push_back(std::move(n));
  }
}

Nodes trace(const db::Db& db, Nodes&& starts, const Query& q) {
  const std::string relation = q.reverse ? fmt::format("{}_rev", *q.trace) : *q.trace;
  const uint64_t cap = q.limit.value_or(kTraceCap);
  Nodes out;
  for (NodeRef& start : starts) trace_from(db, std::move(start), relation, cap, out);
  return out;
}

Nodes traverse(const db::Db& db, const Nodes& starts, const std::string& relation) {
  Nodes out;
  std::string from;
  for (const NodeRef& start : starts) {
    from.clear();
    fmt::format_to(std::back_inserter(from), "{}:{}", start->coll, start->id);
    for (Node& n : db.neighbors(from, relation))
      out.push_back(std::make_shared<Node>(std::move(n)));
  }
  return out;
}

}  // namespace

std::optional<std::string> id_point_lookup(const Pred& pred) {
  switch (pred.kind) {
    case Pred::Kind::Cmp:
      if (pred.field == "_id" && pred.op == CmpOp::Eq && pred.value.is_string())
        return std::string(pred.value.get_string());
      return std::nullopt;
    case Pred::Kind::And:
      for (const Pred& child : pred.children) {
        if (std::optional<std::string> id = id_point_lookup(child)) return id;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void collect_index_constraints(const Pred& pred, std::vector<IndexPlan>& plans) {
  switch (pred.kind) {
    case Pred::Kind::Cmp: {
      if (pred.field == "_id" || pred.op == CmpOp::Ne) return;
      IndexPlan plan;
      plan.field = pred.field;
      switch (pred.op) {
        case CmpOp::Eq:
          plan.kind = IndexPlan::Kind::In;
          plan.values.push_back(pred.value);
          break;
        case CmpOp::Lt:
        case CmpOp::Le:
          plan.kind = IndexPlan::Kind::Range;
          plan.hi = pred.value;
          plan.hi_incl = pred.op == CmpOp::Le;
          break;
        case CmpOp::Gt:
        case CmpOp::Ge:
          plan.kind = IndexPlan::Kind::Range;
          plan.lo = pred.value;
          plan.lo_incl = pred.op == CmpOp::Ge;
          break;
        case CmpOp::Ne:
          return;
      }
      plans.push_back(std::move(plan));
      return;
    }
    case Pred::Kind::In:
      if (pred.negated) return;
      plans.push_back(
          IndexPlan{IndexPlan::Kind::In, pred.field, pred.values, {}, {}, false, false});
      return;
    case Pred::Kind::Between:
      if (pred.negated) return;
      plans.push_back(
          IndexPlan{IndexPlan::Kind::Range, pred.field, {}, pred.lo, pred.hi, true, true});
      return;
    case Pred::Kind::And:
      for (const Pred& child : pred.children) collect_index_constraints(child, plans);
      return;
    default:
      return;
  }
}

std::optional<IndexPlan> choose_index_plan(const db::Db& db, std::string_view coll,
                                           const Pred& where) {
  std::vector<IndexPlan> plans;
  collect_index_constraints(where, plans);
  if (plans.empty()) return std::nullopt;

  // Keep plans on indexed data fields, merged per field in order of first
  // mention. An index must give every row WHERE could keep, so two kinds of
  // plan are left out:
  // - a data key named like a pseudo-field may be indexed, but WHERE tests
  //   the node's own value there;
  // - `= NULL` (or NULL in an IN list) also holds for documents lacking the
  //   field, and those have no index entry.
  std::vector<IndexPlan> merged;
  for (IndexPlan& plan : plans) {
    if (is_pseudo_field(plan.field) || !db.sorted().has(coll, plan.field)) continue;
    if (plan.kind == IndexPlan::Kind::In &&
        std::any_of(plan.values.begin(), plan.values.end(),
                    [](const json::value& v) { return v.is_null(); }))
      continue;
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const IndexPlan& m) { return m.field == plan.field; });
    if (it == merged.end()) {
      merged.push_back(std::move(plan));
    } else {
      merge_plan(*it, std::move(plan));
    }
  }
  if (merged.empty()) return std::nullopt;

  size_t best = 0;
  uint64_t best_cost = kU64Max;
  for (size_t i = 0; i < merged.size(); ++i) {
    uint64_t cost = plan_cost(db, coll, merged[i]);
    if (i == 0 || cost < best_cost) {
      best = i;
      best_cost = cost;
    }
  }
  return std::move(merged[best]);
}

std::optional<uint64_t> nodes_read_at_most(const Query& q) {
  if (q.trace || q.traverse) return std::nullopt;
  if (!q.as_of && q.where && id_point_lookup(*q.where)) return 1;
  if (q.as_of || q.where || q.search || q.valid_at || q.aggregate || !q.order_by.empty())
    return std::nullopt;
  if (!q.limit) return std::nullopt;
  return saturating_add(*q.limit, q.offset.value_or(0));
}

std::vector<json::value> execute(const db::Db& db, std::string_view text, StatementGuard* guard) {
  return execute(db, parse(text), guard);
}

namespace {

// The candidates after every step but the aggregate: filtered, walked,
// ordered and paged.
Nodes result_nodes(const db::Db& db, const Query& q, StatementGuard* guard) {
  // Nothing is read for a query that cannot produce rows.
  if (q.having && !q.aggregate) {
    throw Error(
        "HAVING requires an aggregate — add GROUP BY <field>, or use WHERE to filter individual "
        "rows");
  }

  bool paged = false;
  Nodes nodes = gather(db, q, paged, guard);
  if (!paged) {
    filter(nodes, q, guard);
    if (q.trace) nodes = trace(db, std::move(nodes), q);
    if (q.traverse) nodes = traverse(db, nodes, *q.traverse);
  }
  if (q.aggregate) return nodes;

  // The single-key path already delivered the candidates in order unless a
  // later step could have changed them.
  const bool already_ordered = q.order_by.size() == 1 && !q.as_of && !has_later_steps(q);
  if (!q.order_by.empty() && !already_ordered) sort_by_keys(nodes, q.order_by);
  if (!paged) paginate_in_place(nodes, q.offset, q.limit);
  return nodes;
}

}  // namespace

std::vector<NodeRef> execute_nodes(const db::Db& db, const Query& q, StatementGuard* guard) {
  if (q.aggregate) throw Error("an aggregate query gives aggregate rows, not nodes");
  return result_nodes(db, q, guard);
}

std::vector<json::value> execute(const db::Db& db, const Query& q, StatementGuard* guard) {
  Nodes nodes = result_nodes(db, q, guard);
  if (q.aggregate) return finish_aggregate(nodes, q);

  std::vector<json::value> rows;
  rows.reserve(nodes.size());
  for (NodeRef& node : nodes) rows.push_back(node_to_json(std::move(node)));
  return rows;
}

bool streams(const Query& q) {
  return !q.aggregate && !q.having && q.order_by.empty() && !q.as_of && !q.trace && !q.traverse;
}

void execute_each(const db::Db& db, const Query& q, StatementGuard* guard,
                  const std::function<void(NodeRef&&)>& sink) {
  // A look-up by id or through a sorted index gives its candidates in its own
  // order: run as usual, then hand over.
  if (q.where && (id_point_lookup(*q.where) || choose_index_plan(db, q.collection, *q.where))) {
    for (NodeRef& node : result_nodes(db, q, guard)) sink(std::move(node));
    return;
  }
  Filter keep(q, guard);
  std::optional<index::IdIndex::From> from;
  if (q.where) from = id_lower_bound(*q.where);
  walk_in_id_order(db, q.collection, from, q.offset.value_or(0), q.limit.value_or(kU64Max),
                   keep.active() ? &keep : nullptr, [&](NodeRef&& node) {
                     if (guard) guard->check();
                     sink(std::move(node));
                   });
}

}  // namespace kelm::kelmql

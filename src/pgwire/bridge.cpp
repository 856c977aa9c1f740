/*
 * Runs a parsed SELECT and turns the outcome into an answer or a refusal. run_evaluator first
 * fills the resolver's maps (AS OF points, other read clauses, pushed predicates, needed keys),
 * then hands the resolver to the evaluator, which asks it for relations by name. The maps hold one
 * entry per relation, so checks before the run refuse top-level items that ask for different
 * points or clause texts. All of them use relation_key as their key and must be complete before
 * execution, because resolve only looks things up. The engine switch is the one piece of state
 * that outlives a statement.
 */
#include "pgwire/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/monotonic_resource.hpp>
#include <map>
#include <unordered_map>

#include "common/error.h"
#include "common/quote.h"
#include "engine/db.h"
#include "kelmql/executor.h"
#include "kelmql/parser.h"
#include "pgwire/catalog.h"
#include "pgwire/classify.h"
#include "pgwire/sqlstate.h"
#include "pgwire/text.h"
#include "pgwire/translate.h"
#include "sql/finish.h"
#include "sql/join.h"
#include "sql/plan.h"
#include "sql/pushdown.h"
#include "sql/select.h"

namespace kelm::pgwire {

namespace {

// Process-wide and read with relaxed order: the flag stands alone and publishes no other data.
std::atomic<bool> g_sql_engine{false};

using sqlselect::ascii_lower;
using sqlselect::Select;
using sqlselect::TableRef;

// The one spelling under which a relation is known in all the maps of this file. "public.Users"
// and "users" both give "users", while "information_schema.tables" keeps its schema. resolve
// builds its key the same way; if the two differed, clauses would be collected and then not found.
std::string relation_key(std::string_view name) {
  return ascii_lower(catalog_name(name));
}

// The FROM item, then each join's item.
std::vector<const TableRef*> top_level_items(const Select& s) {
  // The pointers lead into the Select itself, so it must outlive the list.
  std::vector<const TableRef*> out;
  if (s.from) out.push_back(&*s.from);
  for (const auto& j : s.joins) out.push_back(&j.table);
  return out;
}

std::string join_numbers(const std::vector<uint64_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " and ";
    out += std::to_string(v[i]);
  }
  return out;
}

// A relation read AS OF a point where the top-level map cannot see it: inside
// a FROM subquery or a set-operation arm after the first, at any depth.
const TableRef* hidden_as_of(const Select& top) {
  // An explicit stack instead of recursion. Each popped Select has its own items checked before
  // its subqueries and arms are queued, and the pointer returned leads into the caller's tree. The
  // last one queued is looked at first, so with several hits the one returned need not be the
  // first in the text.
  std::vector<const Select*> pending;
  auto queue_nested = [&pending](const Select& s) {
    for (const TableRef* t : top_level_items(s)) {
      if (t->subquery) pending.push_back(&*t->subquery);
    }
    for (const auto& arm : s.arms) pending.push_back(&*arm.select);
  };
  // The top level is only expanded, not checked: an AS OF on its own items is legal and belongs to
  // check_as_of.
  queue_nested(top);
  while (!pending.empty()) {
    const Select* s = pending.back();
    pending.pop_back();
    for (const TableRef* t : top_level_items(*s)) {
      if (!t->subquery && !t->args && t->as_of) return t;
    }
    queue_nested(*s);
  }
  return nullptr;
}

// Clause texts for one relation key, as the statement gives them. An unset member means that no
// top-level item carried the clause, and the read leaves it out.
struct ReadClauses {
  std::optional<std::string> valid_as_of;
  std::optional<std::string> search;
};

// A budget passed or a statement cancelled ends the statement, wherever it
// is caught.
bool stops_statement(const Error& e) {
  return e.kind() == ErrorKind::OverBudget || e.kind() == ErrorKind::Cancelled;
}

// Called first in resolve's handlers, which otherwise swallow errors. Without it a read ended by
// its budget or a cancel would be tried a second time, or be taken for a missing relation.
void throw_if_stopped(const Error& e) {
  if (stops_statement(e)) throw e;
}

// The documents of a read narrowed to the keys the statement can look at,
// each built from its node only when taken. They come from one growing
// buffer of their own: one read's documents lie together and go together.
class NodeRelation final : public sqlselect::Relation {
 public:
  // total_ counts the member nodes_, not the moved-from parameter, which works because nodes_ is
  // declared first. The keys are held by reference: they are the resolver's views, so the resolver
  // must outlive this relation.
  NodeRelation(std::vector<kelmql::NodeRef> nodes, const std::vector<std::string_view>& keys)
      : nodes_(std::move(nodes)),
        keys_(keys),
        total_(nodes_.size()),
        memory_(boost::json::make_shared_resource<boost::json::monotonic_resource>()) {}

  std::optional<sqlselect::Value> next_row() override {
    if (pos_ >= nodes_.size()) {
      // The first call past the end gives the node list's memory back. pos_ keeps its value, so
      // every later call lands here again and returns nothing.
      if (!nodes_.empty()) {
        nodes_.clear();
        nodes_.shrink_to_fit();
      }
      return std::nullopt;
    }
    // Moving the reference out drops this relation's hold on the node as soon as its row is built,
    // so nodes are let go one by one and not all at the end.
    kelmql::NodeRef node = std::move(nodes_[pos_++]);
    return kelmql::node_to_json_keys(*node, keys_, memory_);
  }
  // The count at the start, not what is left: with 10 nodes and 4 taken it still says 10.
  std::optional<uint64_t> size_hint() const override { return total_; }
  std::optional<std::vector<sqlselect::Value>> take_rest() override {
    std::vector<sqlselect::Value> rest;
    // After the end has been reached the list is empty but pos_ is not zero. With 10 rows read, a
    // plain 0 - 10 would wrap to a huge size and reserve would throw; min makes it 0.
    rest.reserve(nodes_.size() - std::min(pos_, nodes_.size()));
    while (auto d = next_row()) rest.push_back(std::move(*d));
    return rest;
  }

 private:
  std::vector<kelmql::NodeRef> nodes_;
  const std::vector<std::string_view>& keys_;
  size_t pos_ = 0;
  uint64_t total_;
  // Rows keep a counted reference to this buffer, so it lives until the relation and the last row
  // made from it are gone. A monotonic resource frees nothing earlier: dropping a single row gives
  // no memory back.
  boost::json::storage_ptr memory_;
};

class BridgeResolver final : public sqlselect::RelationResolver {
 public:
  BridgeResolver(const std::shared_ptr<db::Db>& db) : db_(db) {}

  // The keys the statement may read from each relation, when it never reads
  // a whole document: a read of one of them then builds its documents with
  // those keys alone.
  void narrow_to(std::vector<sqlpush::RelationKeys> relations) {
    // Entries for the same relation are merged, since one read has to serve them all: {id, name}
    // and {name, age} become id, name, age.
    for (sqlpush::RelationKeys& r : relations) {
      Keys& k = keys_[relation_key(r.name)];
      for (std::string& name : r.keys) {
        if (std::find(k.names.begin(), k.names.end(), name) == k.names.end())
          k.names.push_back(std::move(name));
      }
    }
    // The views are made only after all names are in. A growing vector moves its strings, and
    // views taken earlier would dangle.
    for (auto& [key, k] : keys_) k.views.assign(k.names.begin(), k.names.end());
  }

  // Holds only relations read at a point in the past; no entry means the tip.
  std::unordered_map<std::string, uint64_t> as_of;
  std::unordered_map<std::string, ReadClauses> clauses;
  // KELMQL predicate text to follow WHERE. No entry means that nothing could be pushed.
  std::unordered_map<std::string, std::string> pushed;

  // Catalogue names are tried first, then a KELMQL read. Null means that the name gives no
  // relation here: there is no database, the name is not a single KELMQL word, or the read failed.
  // Guard stops and a clause on a catalogue relation are thrown instead.
  std::unique_ptr<sqlselect::Relation> resolve(const std::string& written) override {
    const std::string name = catalog_name(written);
    const std::string key = ascii_lower(name);
    const auto a = as_of.find(key);
    const auto c = clauses.find(key);
    const ReadClauses* rc = c == clauses.end() ? nullptr : &c->second;
    const char* clause = nullptr;
    if (a != as_of.end()) {
      clause = "AS OF SYSTEM TIME";
    } else if (rc && rc->valid_as_of) {
      clause = "VALID AS OF";
    } else if (rc && rc->search) {
      clause = "SEARCH";
    }
    // Has to come before the rows call below, which knows nothing of clauses and would answer
    // without them. Only the first clause found is named, in the order AS OF, VALID AS OF, SEARCH.
    if (clause && pgcatalog::is_catalog(name)) {
      throw Error(fmt::format(
          "{} is not supported on the catalogue relation {} — a catalogue is synthesised from "
          "the store's current shape rather than read from the log, so it has no history to "
          "reach and no document text to search. Ignoring the clause would answer your "
          "question with present-day rows and look like it worked",
          clause, quote_debug(name)));
    }
    // An empty catalogue relation still counts as found and gives an empty relation, so a
    // catalogue name is not read as a collection.
    if (auto rows = pgcatalog::rows(name, db_)) return relation(std::move(*rows));
    // Only a name that is one KELMQL word is written into the query text.
    if (!db_ || !is_kelmql_word(name)) return nullptr;

    const auto p = pushed.find(key);
    // The clauses follow a fixed order. For orders at point 7 with pushed predicate P and search
    // text red, the result is FROM orders AS OF 7 WHERE P SEARCH "red"; with_pushed = false drops
    // only WHERE P.
    auto text = [&](bool with_pushed) {
      std::string q = fmt::format("FROM {}", name);
      if (a != as_of.end()) q += fmt::format(" AS OF {}", a->second);
      if (rc && rc->valid_as_of)
        q += fmt::format(" VALID AS OF {}", kelmql_string(*rc->valid_as_of));
      if (with_pushed && p != pushed.end()) q += fmt::format(" WHERE {}", p->second);
      if (rc && rc->search) q += fmt::format(" SEARCH {}", kelmql_string(*rc->search));
      return q;
    };
    try {
      return read(key, text(true));
    } catch (const Error& e) {
      throw_if_stopped(e);
      // With nothing pushed, the second attempt would run the very same text, so the failure is
      // final.
      if (p == pushed.end()) return nullptr;
    } catch (const std::exception&) {
      if (p == pushed.end()) return nullptr;
    }
    // The pushed predicate only narrows the read; without it the evaluator's
    // own WHERE still filters. VALID AS OF and SEARCH stay: they choose rows.
    try {
      return read(key, text(false));
    } catch (const Error& e) {
      throw_if_stopped(e);
      return nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  static std::unique_ptr<sqlselect::Relation> relation(std::vector<json::value> rows) {
    return std::make_unique<sqlselect::VecRelation>(std::move(rows));
  }

  // Relations with a key list are read as nodes and become rows lazily, with those keys alone; the
  // others come back as whole rows. The lookup uses find, because operator[] would add an empty
  // key list, and rows would then be built with no keys.
  std::unique_ptr<sqlselect::Relation> read(const std::string& key,
                                            const std::string& kelmql_text) {
    const auto k = keys_.find(key);
    if (k == keys_.end()) return relation(kelmql::execute(*db_, kelmql_text, guard));
    return std::make_unique<NodeRelation>(
        kelmql::execute_nodes(*db_, kelmql::parse(kelmql_text), guard), k->second.views);
  }

  // views points into names of the same object, so a copy of Keys would still look into the
  // original. Map elements stay in place when the map grows, which keeps both the views and the
  // references to them valid.
  struct Keys {
    std::vector<std::string> names;
    std::vector<std::string_view> views;  // of names
  };

  std::shared_ptr<db::Db> db_;
  std::unordered_map<std::string, Keys> keys_;  // by relation key
};

BridgeOutcome failed(std::string_view sqlstate, std::string_view message) {
  BridgeOutcome o;
  o.kind = BridgeOutcome::Kind::Failed;
  o.error = err_msg(sqlstate, message);
  return o;
}

// The AS OF point of every relation key that all top-level items agree on,
// or the refusal message of one that they do not.
std::optional<std::string> check_as_of(const Select& select, BridgeResolver& r) {
  // An ordered map, so that with several conflicts the refusal names the same relation each time:
  // the first by key.
  std::map<std::string, std::vector<std::optional<uint64_t>>> seen;
  for (const TableRef* t : top_level_items(select)) {
    if (t->subquery || t->args) continue;
    seen[relation_key(t->name)].push_back(t->as_of);
  }
  for (auto& [key, points] : seen) {
    // An empty optional sorts before any number, so the front tells whether some item reads at the
    // tip. Points 9, none and 5 become none, 5, 9 and the message says "at the tip and AS OF 5 and
    // 9"; 5 given twice collapses to one point and passes.
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (points.size() > 1) {
      std::vector<uint64_t> numbers;
      for (const auto& p : points) {
        if (p) numbers.push_back(*p);
      }
      const std::string how = points.front()
                                  ? fmt::format("AS OF {}", join_numbers(numbers))
                                  : fmt::format("at the tip and AS OF {}", join_numbers(numbers));
      return fmt::format(
          "{} is read {} in one statement. This endpoint reads each collection once per "
          "statement, so it cannot serve both — and answering from either one would silently "
          "return the same rows for both arms, which is the comparison failing to be a "
          "comparison. Ask the two questions separately.",
          quote_debug(key), how);
    }
    if (points.front()) r.as_of.emplace(key, *points.front());
  }
  return std::nullopt;
}

std::optional<std::string> check_clause(const std::string& key, std::string_view what,
                                        std::optional<std::string>& slot,
                                        const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (!slot) {
    slot = text;
    return std::nullopt;
  }
  // Compared as text, so two spellings of the same instant count as different.
  if (*slot == *text) return std::nullopt;
  return fmt::format(
      "{} is read with two different {} arguments in one statement ({} and {}). This endpoint "
      "reads each collection once, so it cannot serve both. Ask the two questions separately.",
      quote_debug(key), what, quote_debug(*slot), quote_debug(*text));
}

// Collects, for each relation it may narrow, the parts of WHERE that KELMQL can express. This only
// saves reading: the evaluator applies the whole WHERE afterwards, so leaving a part out costs
// time but not correctness.
void prepare_pushdown(const Select& select, BridgeResolver& r) {
  if (!select.where) return;
  const std::vector<const TableRef*> items = top_level_items(select);
  std::unordered_map<std::string, size_t> uses;
  for (const TableRef* t : items) {
    if (!t->subquery && !t->args) ++uses[relation_key(t->name)];
  }
  const std::vector<std::string> nullable = sqlpush::nullable_bindings(select);
  std::vector<const sqlselect::Expr*> parts;
  sqljoin::conjuncts(*select.where, parts);
  const bool multi = items.size() > 1;
  for (const TableRef* t : items) {
    if (t->subquery || t->args) continue;
    const std::string key = relation_key(t->name);
    // Two top-level items share one read. A predicate meant for one binding would also remove rows
    // that the other one needs.
    if (uses[key] > 1) continue;
    const std::string binding = t->binding();
    // Filtering the optional side of an outer join before the join changes the answer. In a LEFT
    // JOIN b WHERE b.x IS NULL, reading only the b rows with a null x would make an a row whose
    // match has x = 1 look unmatched, and it would wrongly pass.
    if (std::find(nullable.begin(), nullable.end(), ascii_lower(binding)) != nullable.end())
      continue;
    std::string joined;
    for (const sqlselect::Expr* e : parts) {
      // Only parts joined by AND at the top of WHERE get here, so each must hold by itself. A part
      // with no KELMQL form is skipped, which can only widen the read.
      if (auto pred = sqlpush::to_kelmql_predicate(*e, binding, multi)) {
        if (!joined.empty()) joined += " AND ";
        joined += *pred;
      }
    }
    if (!joined.empty()) r.pushed.emplace(key, std::move(joined));
  }
}

}  // namespace

void set_sql_engine_for_collections(bool on) {
  g_sql_engine.store(on, std::memory_order_relaxed);
}

bool sql_engine_for_collections() {
  return g_sql_engine.load(std::memory_order_relaxed);
}

std::string kelmql_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // An unescaped quote would end the literal early, and a backslash at the end would swallow the
    // closing quote. The text say "hi" becomes "say \"hi\"".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool sql_engine_owns(std::string_view sql) {
  return classify(sql).path == Classified::Path::Evaluator;
}

BridgeOutcome try_catalog_select(std::string_view sql, const std::shared_ptr<db::Db>& db,
                                 StatementGuard* guard) {
  Classified c = classify(sql);
  if (c.path == Classified::Path::Unreadable) return failed(kFeatureNotSupported, c.message);
  // The default outcome has kind Declined. select is dereferenced only past this point, for
  // statements on the evaluator's path.
  if (c.path != Classified::Path::Evaluator) return {};
  return run_evaluator(*c.select, db, guard);
}

// The order matters: refusals come first, then pushdown and key narrowing, and execution last. db
// may be null; catalogue relations are still answered then, and other names resolve to nothing.
BridgeOutcome run_evaluator(const Select& select, const std::shared_ptr<db::Db>& db,
                            StatementGuard* guard) {
  BridgeResolver resolver(db);
  resolver.guard = guard;
  if (auto refusal = check_as_of(select, resolver)) return failed(kFeatureNotSupported, *refusal);
  if (const TableRef* t = hidden_as_of(select)) {
    return failed(
        kFeatureNotSupported,
        fmt::format("AS OF SYSTEM TIME on {} inside a FROM subquery or a later set-operation arm "
                    "is not supported — this endpoint reads each collection once per statement, "
                    "at the point its top-level FROM and JOIN items give, so the clause would be "
                    "ignored and the read would answer with present-day rows. Put the AS OF "
                    "SYSTEM TIME on a top-level FROM or JOIN item.",
                    quote_debug(t->name)));
  }
  for (const TableRef* t : top_level_items(select)) {
    if (t->subquery || t->args) continue;
    const std::string key = relation_key(t->name);
    ReadClauses& slot = resolver.clauses[key];
    if (auto r = check_clause(key, "VALID AS OF", slot.valid_as_of, t->valid_as_of))
      return failed(kFeatureNotSupported, *r);
    if (auto r = check_clause(key, "SEARCH", slot.search, t->search))
      return failed(kFeatureNotSupported, *r);
  }
  prepare_pushdown(select, resolver);
  // Without a key list the statement may look at whole documents, and every read then builds full
  // rows.
  if (auto keys = sqlpush::keys_read(select)) resolver.narrow_to(std::move(*keys));

  sqlselect::SelectOutput out;
  try {
    out = sqlselect::execute_inner(select, &resolver, nullptr);
  } catch (const Error& e) {
    // Guard stops keep a SQLSTATE of their own, so a client can tell them from a failed query; any
    // other error raised during the run is reported under kSyntaxError with its message.
    return failed(stops_statement(e) ? sqlstate_of(e.kind()) : kSyntaxError, e.what());
  } catch (const std::exception& e) {
    return failed(kSyntaxError, e.what());
  }
  BridgeOutcome o;
  o.kind = BridgeOutcome::Kind::Answered;
  o.executed.rows.reserve(out.rows.size());
  for (auto& r : out.rows) o.executed.rows.emplace_back(std::move(r));
  o.executed.columns.reserve(out.columns.size());
  for (auto& c : out.columns)
    o.executed.columns.push_back(Col{std::move(c.key), std::move(c.name)});
  o.executed.tag = "SELECT";
  o.executed.returns_rows = true;
  o.executed.count_in_tag = true;
  o.plan_lines = sqlplan::explain_lines(out.plan);
  o.row_budget = out.plan.row_budget;
  return o;
}

std::optional<std::vector<json::value>> catalog_rows(std::string_view name,
                                                     const std::shared_ptr<db::Db>& db) {
  return pgcatalog::rows(name, db);
}

}  // namespace kelm::pgwire

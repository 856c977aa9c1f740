#include "pgwire/typing.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/sharded_map.h"
#include "common/unicode.h"
#include "engine/db.h"
#include "kelmql/executor.h"
#include "pgwire/bridge.h"
#include "pgwire/catalog.h"
#include "pgwire/cells.h"
#include "pgwire/classify.h"
#include "pgwire/params.h"
#include "pgwire/text.h"
#include "pgwire/translate.h"
#include "sql/finish.h"

namespace kelm::pgwire {

namespace {

// 0 for null (no kind).
int32_t kind_oid(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return 0;
    case boost::json::kind::bool_:
      return kOidBool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return kOidInt8;
    case boost::json::kind::double_:
      return kOidFloat8;
    default:
      return kOidText;
  }
}

}  // namespace

namespace {

template <typename Row>
std::optional<int32_t> seen_oid_of(std::span<const Row> rows, std::string_view field) {
  const CellOf cell;
  int32_t decided = 0;
  for (const auto& row : rows) {
    const json::value* v = cell(row, field);
    if (v == nullptr) continue;
    int32_t k = kind_oid(*v);
    if (k == 0 || k == decided) continue;
    if (k == kOidText) return kOidText;
    if (decided == 0) {
      decided = k;
    } else if ((decided == kOidInt8 && k == kOidFloat8) ||
               (decided == kOidFloat8 && k == kOidInt8)) {
      decided = kOidFloat8;
    } else {
      return kOidText;
    }
  }
  if (decided == 0) return std::nullopt;
  return decided;
}

}  // namespace

int32_t value_oid(std::span<const json::value> rows, std::string_view field) {
  return seen_oid(rows, field).value_or(kOidText);
}

int32_t value_oid(std::span<const NodeRef> rows, std::string_view field) {
  return seen_oid_of(rows, field).value_or(kOidText);
}

std::optional<int32_t> seen_oid(std::span<const json::value> rows, std::string_view field) {
  return seen_oid_of(rows, field);
}

bool fits_oid(const json::value& v, int32_t oid) {
  const int32_t k = kind_oid(v);
  return k == 0 || k == oid || oid == kOidText || (oid == kOidFloat8 && k == kOidInt8);
}

std::vector<Col> columns_for(std::span<const json::value> rows, std::span<const Col> columns) {
  if (!columns.empty()) return {columns.begin(), columns.end()};
  std::vector<Col> plain;
  std::vector<std::string> engine;
  std::unordered_set<std::string_view> seen;
  for (const auto& row : rows) {
    const json::object* o = row.if_object();
    if (o == nullptr) continue;
    for (const auto& kv : *o) {
      std::string_view k = kv.key();
      if (!seen.insert(k).second) continue;
      if (!k.empty() && k.front() == '_') {
        engine.emplace_back(k);
      } else {
        plain.push_back(Col{std::string(k), std::string(k)});
      }
    }
  }
  std::sort(engine.begin(), engine.end());
  for (auto& k : engine) plain.push_back(Col{k, k});
  return plain;
}

namespace {

bool any_binary(std::span<const int16_t> formats) {
  return std::find(formats.begin(), formats.end(), int16_t{1}) != formats.end();
}

// A sample of a collection: its first documents and their keys, sorted by bytes.
struct Sample {
  std::vector<json::value> rows;
  std::vector<std::string> keys;
};
using SamplePtr = std::shared_ptr<const Sample>;

SamplePtr make_sample(std::vector<json::value> rows) {
  auto s = std::make_shared<Sample>();
  std::unordered_set<std::string_view> seen;
  for (const auto& row : rows) {
    const json::object* o = row.if_object();
    if (o == nullptr) continue;
    for (const auto& kv : *o) {
      if (seen.insert(kv.key()).second) s->keys.emplace_back(kv.key());
    }
  }
  std::sort(s->keys.begin(), s->keys.end());
  s->rows = std::move(rows);
  return s;
}

// Samples kept per (database, collection, size) for as long as the
// database's head stays where it was when the sample was read. The head folds
// in every finished write, whatever order writes finish in, so an unchanged
// head means reading the sample again would return the same documents. Every
// Bind of an unnamed statement and every Parse asks for one, so the common
// case is one shared lock and a comparison of heads.
class SampleCache {
 public:
  SamplePtr get(const std::shared_ptr<db::Db>& db, std::string_view collection, int limit) {
    // The head is read before the sample: a write that finishes while the
    // sample is read moves the head past the one stored with it.
    std::string head = db->position().head;
    {
      std::shared_lock lock(mu_);
      if (const Slot* slot = find(db.get(), collection, limit); slot && slot->head == head) {
        return slot->sample;
      }
    }
    std::vector<json::value> rows;
    try {
      rows = kelmql::execute(*db, fmt::format("FROM {} LIMIT {}", collection, limit));
    } catch (const std::exception&) {
      return std::make_shared<Sample>();  // not kept: the failure may pass
    }
    SamplePtr sample = make_sample(std::move(rows));
    // A database still scanning its files may list documents as it finds them.
    if (db->is_ready()) store(db, collection, limit, std::move(head), sample);
    return sample;
  }

 private:
  struct Slot {
    std::string head;
    SamplePtr sample;
  };
  struct PerDb {
    std::weak_ptr<db::Db> owner;  // tells a reused address from the database it was
    std::unordered_map<std::string, std::array<Slot, 2>, TextHash, TextEqual> collections;
  };
  static constexpr size_t kMaxCollections = 4096;

  static size_t slot_of(int limit) { return limit <= 25 ? 0 : 1; }

  const Slot* find(const db::Db* db, std::string_view collection, int limit) const {
    auto d = dbs_.find(db);
    if (d == dbs_.end()) return nullptr;
    auto c = d->second.collections.find(collection);
    if (c == d->second.collections.end()) return nullptr;
    const Slot& slot = c->second[slot_of(limit)];
    return slot.sample ? &slot : nullptr;
  }

  void store(const std::shared_ptr<db::Db>& db, std::string_view collection, int limit,
             std::string head, SamplePtr sample) {
    std::unique_lock lock(mu_);
    std::erase_if(dbs_, [&](const auto& kv) { return kv.second.owner.expired(); });
    PerDb& d = dbs_[db.get()];
    if (d.owner.owner_before(db) || db.owner_before(d.owner)) {
      d = PerDb{};  // the address of a database that is gone
    }
    d.owner = db;
    if (d.collections.size() >= kMaxCollections) d.collections.clear();
    auto c = d.collections.find(collection);
    if (c == d.collections.end()) c = d.collections.try_emplace(std::string(collection)).first;
    c->second[slot_of(limit)] = Slot{std::move(head), std::move(sample)};
  }

  std::shared_mutex mu_;
  std::unordered_map<const db::Db*, PerDb> dbs_;
};

// "FROM <collection> LIMIT <n>" on the database (25 or 200 documents); an
// empty sample when it cannot run.
SamplePtr sample(const std::shared_ptr<db::Db>& db, std::string_view collection, int limit) {
  static const SamplePtr kEmpty = std::make_shared<Sample>();
  if (!db || collection.empty() || !is_kelmql_word(collection)) return kEmpty;
  // Never destroyed: a connection thread may still ask while the process exits.
  static SampleCache& cache = *new SampleCache;
  return cache.get(db, collection, limit);
}

// Field types of one collection, sampled once however many fields are asked.
class FieldTyper {
 public:
  FieldTyper(const std::shared_ptr<db::Db>& db, std::string_view collection)
      : db_(db), collection_(collection) {}

  int32_t oid(std::string_view field) {
    if (field == "_seq") return kOidInt8;
    for (std::string_view f :
         {"_id", "_hash", "_prev", "_valid_from", "_valid_to", "_collection", ""}) {
      if (field == f) return kOidText;
    }
    if (!rows_) {
      try {
        if (auto rows = catalog_rows(collection_, db_)) {
          rows_ = make_sample(std::move(*rows));
        }
      } catch (const std::exception&) {
      }
      if (!rows_) rows_ = sample(db_, collection_, 200);
    }
    return value_oid(rows_->rows, field);
  }

 private:
  const std::shared_ptr<db::Db>& db_;
  std::string_view collection_;
  SamplePtr rows_;
};

// The first word of `text` behind leading white space, ended by white space
// (and by "(" when `paren` is set): its last dotted part without double quotes.
std::string name_at(std::string_view text, bool paren) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t j = i;
  while (j < text.size() && text[j] != ' ' && !(paren && text[j] == '(')) ++j;
  std::string_view word = last_segment(text.substr(i, j - i));
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  return std::string(word);
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool one_of(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

// The word ending at `end` (cut at white space, "(" and ","), double quotes
// removed at both ends; `start` receives where it begins.
std::string_view word_before(std::string_view text, size_t end, size_t& start) {
  start = end;
  while (start > 0 && !ascii_space(text[start - 1]) && text[start - 1] != '(' &&
         text[start - 1] != ',') {
    --start;
  }
  std::string_view w = text.substr(start, end - start);
  while (!w.empty() && w.front() == '"') w.remove_prefix(1);
  while (!w.empty() && w.back() == '"') w.remove_suffix(1);
  return w;
}

size_t skip_back(std::string_view text, size_t end, std::string_view set) {
  while (end > 0 && (ascii_space(text[end - 1]) || one_of(text[end - 1], set))) --end;
  return end;
}

bool names_column(std::string_view w) {
  if (w.empty() || (w[0] >= '0' && w[0] <= '9')) return false;
  size_t i = 0;
  while (i < w.size()) {
    char32_t c = unicode::next_code_point_fast(w, i);
    bool ok = (c < 0x80) ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '.')
                         : unicode::is_alphanumeric(c);
    if (!ok) return false;
  }
  return true;
}

// The column a placeholder at `dollar` is compared with, if any.
std::optional<std::string> column_before(std::string_view text, size_t dollar) {
  static constexpr std::string_view kSkipWords[] = {"IN",  "OR",   "IS",    "AND",
                                                    "NOT", "LIKE", "ILIKE", "BETWEEN"};
  size_t start = 0;
  std::string_view word = word_before(text, skip_back(text, dollar, "=<>!+-*/%(,"), start);
  for (int step = 0; step < 4; ++step) {
    if (word.empty()) return std::nullopt;
    std::string upper = ascii_upper(word);
    bool skip = upper.front() == '$';
    for (auto k : kSkipWords) skip = skip || upper == k;
    if (!skip) break;
    word = word_before(text, skip_back(text, start, "=<>!(,"), start);
  }
  if (!names_column(word)) return std::nullopt;
  return std::string(last_segment(word));
}

bool ends_with_ci(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && equals_ci(text.substr(text.size() - tail.size()), tail);
}

std::optional<int32_t> clause_oid(std::string_view before) {
  while (!before.empty() && ascii_space(before.back())) before.remove_suffix(1);
  if (ends_with_ci(before, "VALID AS OF")) return kOidText;
  for (std::string_view t :
       {"AS OF SYSTEM TIME", "FOR SYSTEM_TIME AS OF", "AS OF", "LIMIT", "OFFSET"}) {
    if (ends_with_ci(before, t)) return kOidInt8;
  }
  return std::nullopt;
}

// How a result column of an evaluator statement is typed when the probe's
// rows give it no kind: from a field of the collection, or by a fixed OID.
struct ColumnSource {
  std::optional<std::string> field;
  int32_t fixed = 0;
};

// The typing source of a select item, when it has one: a column reference is
// its field; count is int8, avg float8, and sum/min/max take their column's type.
std::optional<ColumnSource> item_source(const sqlselect::Expr& e) {
  using sqlselect::Expr;
  if (const auto* c = e.as<Expr::Column>()) return ColumnSource{c->name, 0};
  const auto* a = e.as<Expr::AggregateCall>();
  if (a == nullptr) return std::nullopt;
  if (a->name == "count") return ColumnSource{std::nullopt, kOidInt8};
  if (a->name == "avg") return ColumnSource{std::nullopt, kOidFloat8};
  if ((a->name == "sum" || a->name == "min" || a->name == "max") && a->args.size() == 1) {
    if (const auto* c = a->args[0].as<Expr::Column>()) return ColumnSource{c->name, 0};
  }
  return std::nullopt;
}

// The collection a statement reads when it reads exactly one, by name, at the
// top level, with no set operation: the only case where a sample of one
// collection can stand for the statement's rows.
std::optional<std::string> single_collection(const sqlselect::Select& s) {
  if (!s.from || !s.joins.empty() || !s.arms.empty()) return std::nullopt;
  if (s.from->subquery || s.from->args) return std::nullopt;
  return catalog_name(s.from->name);
}

// The shape of a statement the evaluator owns, from the answer to its probe.
// The probe (every placeholder 0) often matches no row, which leaves `*`
// without columns and every column without a type. Over a single collection
// both then come from a sample of it, as on the translated path, so that one
// statement keeps one column list and one set of types whichever path runs it.
std::optional<Shape> evaluator_shape(const sqlselect::Select& select, Executed answer,
                                     const std::shared_ptr<db::Db>& db) {
  Shape shape;
  shape.columns = std::move(answer.columns);
  const std::optional<std::string> collection = single_collection(select);
  if (!collection) {
    if (shape.columns.empty()) return std::nullopt;
    for (const auto& c : shape.columns) shape.oids.push_back(value_oid(answer.rows, c.source));
    return shape;
  }
  using sqlselect::Expr;
  const std::string binding = select.from->binding();
  auto is_star = [&](const sqlselect::SelectItem& item) {
    if (item.expr.is<Expr::Star>()) return true;
    const auto* q = item.expr.as<Expr::QualifiedStar>();
    return q != nullptr && equals_ci(q->qualifier, binding);
  };
  bool star = false;
  std::unordered_map<std::string, std::optional<ColumnSource>> by_name;
  for (const auto& item : select.items) {
    if (is_star(item)) {
      star = true;
      continue;
    }
    std::string name = item.alias ? *item.alias : sqlselect::derived_name(item.expr);
    by_name.try_emplace(std::move(name), item_source(item.expr));
  }
  // Without rows a `*` gave no columns: the sample's keys stand in, in the
  // place of the `*` among the other items.
  if (star && answer.rows.empty()) {
    std::vector<Col> sampled = sample_columns(db, *collection);
    std::vector<Col> cols;
    size_t next = 0;
    for (const auto& item : select.items) {
      if (!is_star(item)) {
        if (next < shape.columns.size()) cols.push_back(std::move(shape.columns[next++]));
        continue;
      }
      for (const Col& c : sampled) {
        bool named = std::any_of(cols.begin(), cols.end(),
                                 [&](const Col& have) { return have.name == c.name; });
        if (!named) cols.push_back(c);
      }
    }
    shape.columns = std::move(cols);
  }
  if (shape.columns.empty()) return std::nullopt;
  FieldTyper typer(db, *collection);
  for (const auto& c : shape.columns) {
    int32_t oid = kOidText;
    if (auto seen = seen_oid(answer.rows, c.source)) {
      oid = *seen;
    } else if (auto it = by_name.find(c.name); it != by_name.end()) {
      if (it->second && it->second->fixed) {
        oid = it->second->fixed;
      } else if (it->second) {
        oid = typer.oid(*it->second->field);
      }
    } else if (star) {
      oid = typer.oid(c.name);
    }
    shape.oids.push_back(oid);
  }
  return shape;
}

}  // namespace

namespace {

const Executed& executed_of(const Portal& portal) {
  static const Executed kNone;
  return portal.executed ? *portal.executed : kNone;
}

}  // namespace

std::vector<Col> portal_columns(const Portal& portal) {
  if (portal.shape) return portal.shape->columns;
  const Executed& e = executed_of(portal);
  return columns_for(e.rows, e.columns);
}

Shape portal_shape(const Portal& portal) {
  const Executed& e = executed_of(portal);
  Shape s;
  s.columns = portal_columns(portal);
  if (portal.shape && any_binary(portal.result_formats)) {
    s.oids = portal.shape->oids;
    return s;
  }
  s.oids.reserve(s.columns.size());
  for (const auto& c : s.columns)
    s.oids.push_back(e.nodes.empty() ? value_oid(e.rows, c.source) : value_oid(e.nodes, c.source));
  return s;
}

std::string stmt_collection(std::string_view sql) {
  std::string n = normalise(sql);
  std::string_view t = n;
  if (auto at = find_kw(t, "FROM")) return name_at(t.substr(*at + 4), false);
  if (auto rest = strip_prefix_ci(t, "UPDATE")) return name_at(*rest, false);
  if (auto rest = strip_prefix_ci(t, "INSERT INTO")) return name_at(*rest, true);
  return {};
}

std::vector<Col> sample_columns(const std::shared_ptr<db::Db>& db, std::string_view collection) {
  SamplePtr s = sample(db, collection, 25);
  std::vector<Col> cols;
  cols.reserve(s->keys.size());
  for (const auto& k : s->keys) cols.push_back(Col{k, k});
  return cols;
}

std::optional<Shape> statement_shape(std::string_view sql, size_t param_count,
                                     const std::shared_ptr<db::Db>& db, StatementGuard* guard) {
  std::string probe = probe_sql(sql, param_count);
  Classified c;
  try {
    c = classify(probe);
  } catch (const std::exception&) {
    return std::nullopt;  // the translation fails on it too
  }
  if (c.path == Classified::Path::Evaluator) {
    try {
      BridgeOutcome o = run_evaluator(*c.select, db, guard);
      if (o.kind == BridgeOutcome::Kind::Answered)
        return evaluator_shape(*c.select, std::move(o.executed), db);
    } catch (const std::exception&) {
    }
    // A run that failed is typed as the translation would run it.
    try {
      translate_once(c, probe);
    } catch (const std::exception&) {
    }
  }
  if (!c.stmt) return std::nullopt;
  const std::string collection = stmt_collection(sql);
  Shape shape;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Stmt::Select>) {
          shape.columns = s.columns.empty() ? sample_columns(db, collection) : s.columns;
        } else if constexpr (std::is_same_v<T, Stmt::Scalar>) {
          for (const auto& n : s.names) shape.columns.push_back(Col{n, n});
        } else if constexpr (std::is_same_v<T, Stmt::Noop>) {
        } else {
          if (s.returning.present) {  // decided on the text the translation read
            shape.columns =
                s.returning.columns.empty() ? sample_columns(db, collection) : s.returning.columns;
          }
        }
      },
      c.stmt->v);
  if (shape.columns.empty()) return std::nullopt;
  FieldTyper typer(db, collection);
  for (const auto& col : shape.columns) {
    std::string_view f = col.source;
    int32_t oid;
    if (f == "count" || f.starts_with("count_")) {
      oid = kOidInt8;
    } else if (f.starts_with("avg_")) {
      oid = kOidFloat8;
    } else if (f.starts_with("sum_") || f.starts_with("min_") || f.starts_with("max_")) {
      oid = typer.oid(f.substr(4));
    } else {
      oid = typer.oid(f);
    }
    shape.oids.push_back(oid);
  }
  return shape;
}

std::vector<int32_t> infer_param_oids(std::string_view sql, std::span<const int32_t> declared,
                                      const std::shared_ptr<db::Db>& db) {
  size_t count = declared.size();
  for (const auto& p : placeholders(sql)) {
    count = std::max<size_t>(count, static_cast<size_t>(std::min<uint64_t>(p.number, 65535)));
  }
  if (count == 0) return {};
  std::string collection = stmt_collection(sql);
  std::string norm = normalise(sql);
  std::string_view text = norm;
  auto in_range = [&](uint64_t k) { return k >= 1 && k <= count; };

  std::vector<std::optional<std::string>> column(count);
  std::vector<std::optional<int32_t>> clause(count);
  auto phs = placeholders(text);

  // INSERT with a column list: the placeholders after VALUES take the
  // columns in turn, row after row.
  bool insert_columns = false;
  if (starts_with_ci(text, "INSERT")) {
    size_t open = text.find('(');
    auto values = find_kw(text, "VALUES");
    if (open != std::string_view::npos && values && open < *values) {
      size_t close = text.rfind(')', *values);
      if (close != std::string_view::npos && close > open) {
        insert_columns = true;
        std::vector<std::string> cols;
        for (std::string_view c : split_top(text.substr(open + 1, close - open - 1))) {
          cols.emplace_back(unquote(trim(c)));
        }
        size_t w = 0;
        for (const auto& p : phs) {
          if (p.start < *values) continue;
          if (!cols.empty() && in_range(p.number)) column[p.number - 1] = cols[w % cols.size()];
          ++w;
        }
      }
    }
  }
  for (const auto& p : phs) {
    if (!in_range(p.number)) continue;
    size_t i = p.number - 1;
    if (!insert_columns) {
      if (auto c = column_before(text, p.start)) column[i] = std::move(c);
    }
    clause[i] = clause_oid(text.substr(0, p.start));
  }

  FieldTyper typer(db, collection);
  std::vector<int32_t> oids(count, kOidText);
  for (size_t i = 0; i < count; ++i) {
    if (i < declared.size() && declared[i] != 0) {
      oids[i] = declared[i];
    } else if (clause[i]) {
      oids[i] = *clause[i];
    } else if (column[i]) {
      oids[i] = typer.oid(*column[i]);
    }
  }
  return oids;
}

}  // namespace kelm::pgwire

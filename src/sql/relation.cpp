/*
 * Supplies the documents that FROM and JOIN items stand for and turns them into rows of the join
 * pipeline. fetch picks the source: a subquery is run to completion and reshaped by
 * output_documents, a table function is computed here, and other names go to the resolver. The
 * resulting stream is read once from the front, by the caller or through StreamLeft, which wraps
 * documents as one-entry rows and drops those its filters reject. Filters and arguments are
 * evaluated over a Bound, which points at a Row's documents without owning them, so the Row must
 * outlive it.
 */
#include "sql/relation.h"

#include <cmath>

#include "common/error.h"
#include "common/json.h"
#include "common/quote.h"

namespace kelm::sqlselect {

namespace {

constexpr uint64_t kSeriesCap = 1000000;

// generate_series computed as it is read: the count is known up front (the
// cap is checked when the item is fetched), the documents are made one at a
// time, so a million-row series costs no memory of its own.
class SeriesRelation final : public Relation {
 public:
  SeriesRelation(std::string key, double start, double step, uint64_t count)
      : key_(std::move(key)), current_(start), step_(step), count_(count) {}
  std::optional<Value> next_row() override {
    // The end is decided by the count, not by comparing with the stop value; table_function
    // counted with the same start and additions, so rounding cannot add or lose a row here.
    if (done_ == count_) return std::nullopt;
    boost::json::object doc;
    doc.emplace(key_, from_f64(current_));
    current_ += step_;
    ++done_;
    return Value(std::move(doc));
  }
  std::optional<uint64_t> size_hint() const override { return count_; }

 private:
  std::string key_;
  double current_;
  double step_;
  uint64_t count_;
  uint64_t done_ = 0;
};

Value one_key_doc(const std::string& key, Value v) {
  boost::json::object doc;
  doc.emplace(key, std::move(v));
  return Value(std::move(doc));
}

// Arguments are evaluated against an empty row, so they can use the enclosing statement's row
// through ctx.outer but no sibling FROM item. Each document has one key: the first column alias,
// or the function name without one.
std::unique_ptr<Relation> table_function(const TableRef& item, const EvalContext& ctx) {
  const std::string& fn = item.name;
  const std::vector<Expr>& args = *item.args;
  const std::string key = item.column_aliases.empty() ? fn : item.column_aliases[0];
  Row no_row;
  auto arg = [&](size_t i) { return eval(args[i], bound_of(no_row, ctx)); };
  std::vector<Value> docs;
  if (fn == "unnest") {
    if (args.empty()) throw Error("unnest() needs an array");
    Value a = arg(0);
    // A value that is not an array, NULL included, yields no rows rather than an error.
    if (a.is_array()) {
      auto& arr = a.get_array();
      docs.reserve(arr.size());
      for (auto& el : arr) docs.push_back(one_key_doc(key, std::move(el)));
    }
  } else if (fn == "generate_series") {
    if (args.empty()) throw Error("generate_series() needs a start");
    std::optional<double> start = num(arg(0));
    if (args.size() < 2) throw Error("generate_series() needs a stop");
    std::optional<double> stop = num(arg(1));
    std::optional<double> step_arg;
    if (args.size() >= 3) step_arg = num(arg(2));
    // A start or stop without a numeric value gives an empty relation, and does so before a zero
    // step is refused.
    if (!start || !stop) return std::make_unique<VecRelation>(std::move(docs));
    double step = step_arg ? *step_arg : 1.0;
    if (step == 0) throw Error("generate_series() step cannot equal zero");
    // Count by the same repeated addition that produces the values.
    uint64_t count = 0;
    // From 1 to 10 by 4 this visits 1, 5 and 9, so count is 3; a start already past the stop gives
    // 0. The cap also ends the loop when the step is too small to change cur at all.
    for (double cur = *start; (step > 0 && cur <= *stop) || (step < 0 && cur >= *stop);
         cur += step) {
      // Tested before the increment, so exactly 1000000 rows pass and the next one throws.
      if (count == kSeriesCap)
        throw Error("generate_series() would produce more than a million rows");
      ++count;
    }
    return std::make_unique<SeriesRelation>(key, *start, step, count);
  } else if (fn == "generate_subscripts") {
    if (args.empty()) throw Error("generate_subscripts() needs an array");
    bool dim_ok = true;
    if (args.size() >= 2) {
      std::optional<double> dim = num(arg(1));
      dim_ok = !dim || *dim == 1.0;
    }
    Value a = arg(0);
    if (dim_ok && a.is_array()) {
      size_t len = a.get_array().size();
      docs.reserve(len);
      // Subscripts count from 1, so an array of three gives 1, 2 and 3.
      for (size_t i = 1; i <= len; ++i)
        docs.push_back(one_key_doc(key, Value(static_cast<uint64_t>(i))));
    }
  } else if (fn == "pg_partition_tree" || fn == "pg_partition_ancestors") {
    // Nothing is partitioned; the arguments are not even evaluated.
  } else {
    throw Error::format(
        "the table function {}() is not implemented. It is refused rather than answered with no "
        "rows, because an "
        "empty relation reads as missing DATA rather than a missing feature",
        fn);
  }
  return std::make_unique<VecRelation>(std::move(docs));
}

// What a binding text holds outside its entry (none when short enough to
// lie inside it).
size_t binding_bytes(const std::string& binding, size_t capacity) {
  return binding.size() > 15 ? capacity : 0;
}

}  // namespace

// Uses the capacity, not the size, since the reserved room is what the row really occupies.
// Documents are shared between rows and have to be charged separately.
size_t row_bytes(const Row& row) {
  size_t n = sizeof(Row) + row.capacity() * sizeof(RowEntry);
  for (const RowEntry& e : row) n += binding_bytes(e.binding, e.binding.capacity());
  return n;
}

size_t joined_row_bytes(const Row& left, const std::string& binding) {
  // The joined row is reserved to its size and copies every binding, and a
  // copied text holds exactly its size.
  size_t n = sizeof(Row) + (left.size() + 1) * sizeof(RowEntry);
  for (const RowEntry& e : left) n += binding_bytes(e.binding, e.binding.size());
  return n + binding_bytes(binding, binding.size());
}

Bound bound_of(const Row& row, const EvalContext& ctx) {
  Bound b;
  b.runner = ctx.runner;
  b.outer = ctx.outer;
  rebind(b, row);
  return b;
}

void rebind(Bound& b, const Row& row) {
  b.row.resize(row.size());
  // An entry without a document becomes a null pointer, which is how the NULL-extended side of an
  // outer join reaches evaluation.
  for (size_t i = 0; i < row.size(); ++i) b.row[i] = BoundPair{row[i].binding, row[i].doc.get()};
}

std::optional<Value> VecRelation::next_row() {
  if (pos_ >= docs_.size()) {
    // The shells of the moved-out documents are freed as soon as the end is seen, not when the
    // relation dies.
    if (!docs_.empty()) {
      docs_.clear();
      docs_.shrink_to_fit();
    }
    return std::nullopt;
  }
  return std::move(docs_[pos_++]);
}

std::optional<std::vector<Value>> VecRelation::take_rest() {
  std::vector<Value> rest;
  // With nothing read yet the vector itself changes hands and no document is moved. Otherwise the
  // entries before pos_ are already moved from, so only the tail is taken: after two of five
  // reads, positions 2 to 4.
  if (pos_ == 0) {
    rest = std::move(docs_);
  } else {
    rest.assign(std::make_move_iterator(docs_.begin() + static_cast<std::ptrdiff_t>(pos_)),
                std::make_move_iterator(docs_.end()));
  }
  docs_.clear();
  docs_.shrink_to_fit();
  pos_ = 0;
  return rest;
}

std::optional<Row> VecLeft::next_left() {
  if (cursor >= rows.size()) return std::nullopt;
  // Returns a copy, which duplicates the bindings but only shares the documents.
  return rows[cursor++];
}

std::optional<uint64_t> VecLeft::hint() const {
  // Counts what remains, unlike Relation::size_hint: five rows with the cursor at 2 give 3.
  return cursor >= rows.size() ? 0 : rows.size() - cursor;
}

std::vector<Row> VecLeft::take_rows() {
  std::vector<Row> out;
  if (cursor == 0) {
    out = std::move(rows);
  } else if (cursor < rows.size()) {
    out.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(cursor)),
               std::make_move_iterator(rows.end()));
  }
  rows.clear();
  cursor = 0;
  return out;
}

std::optional<Row> StreamLeft::next_left() {
  for (;;) {
    // Checked per document read, not per row returned, so a filter that rejects everything still
    // meets the statement's bounds.
    context.check();
    std::optional<Value> doc = relation->next_row();
    if (!doc) return std::nullopt;
    ++read;
    Row row;
    row.push_back(RowEntry{binding, std::make_shared<const Value>(std::move(*doc))});
    bool keep = true;
    if (!filters.empty()) {
      const Bound b = bound_of(row, context);
      for (const Expr& f : filters) {
        // NULL rejects a document just as FALSE does, and later filters are then not evaluated on
        // it.
        if (!is_true(eval(f, b))) {
          keep = false;
          break;
        }
      }
    }
    if (keep) {
      ++kept;
      return row;
    }
  }
}

std::vector<Row> StreamLeft::take_rows() {
  std::vector<Row> out;
  if (auto h = relation->size_hint())
    out.reserve(static_cast<size_t>(std::min<uint64_t>(*h, 1u << 20)));
  while (auto r = next_left()) {
    if (context.guard) context.guard->charge(row_bytes(*r) + json::approx_bytes(*r->front().doc));
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<Value> output_documents(SubqueryResult&& out,
                                    const std::vector<std::string>& column_aliases) {
  std::vector<Value> docs;
  docs.reserve(out.rows.size());
  for (Value& row : out.rows) {
    boost::json::object& obj = row.as_object();
    boost::json::object doc;
    doc.reserve(out.keys.size());
    for (size_t i = 0; i < out.keys.size(); ++i) {
      // Aliases may be fewer than the columns: names a, b with the alias x give keys x, b.
      const std::string& key = i < column_aliases.size() ? column_aliases[i] : out.names[i];
      if (doc.contains(key)) continue;
      // Values are looked up by the internal key, because output names can repeat. The skip above
      // comes first, so a repeated name never overwrites the value already placed.
      auto it = obj.find(out.keys[i]);
      doc.emplace(key, it == obj.end() ? Value() : std::move(it->value()));
    }
    docs.emplace_back(std::move(doc));
  }
  return docs;
}

std::unique_ptr<Relation> fetch(const TableRef& item, const EvalContext& ctx) {
  if (item.subquery) {
    SubqueryResult out = run_subquery(ctx.runner, *item.subquery, ctx.outer);
    return std::make_unique<VecRelation>(output_documents(std::move(out), item.column_aliases));
  }
  // Having an argument list, even an empty one, is what makes a name a table function; the
  // resolver is not asked about it.
  if (item.args) return table_function(item, ctx);
  std::unique_ptr<Relation> rel;
  if (ctx.resolver) rel = ctx.resolver->resolve(item.name);
  if (!rel) throw Error::format("relation {} does not exist", quote_debug(item.name));
  return rel;
}

}  // namespace kelm::sqlselect

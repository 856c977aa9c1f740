// Row sources of the SQL evaluator. Every FROM or JOIN item becomes a
// Relation, a one-way stream of JSON documents: subqueries and table functions
// are computed here, every other name comes from the caller's
// RelationResolver (the evaluator never reads storage). The left input of the
// FROM/JOIN pipeline is a LeftSource: StreamLeft streams the FROM item through
// its pushed-down filters, VecLeft replays rows that a join built.
//
// Nothing here is shared between threads: one statement runs on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/statement_guard.h"
#include "sql/ast.h"
#include "sql/eval.h"
#include "sql/value.h"

namespace kelm::sqlselect {

// A document of a row. Rows share documents: a join copies a left row into
// many output rows without copying the documents themselves.
using Doc = std::shared_ptr<const Value>;

// One entry of a row: the FROM item's binding (case as written) and its
// document; no document is the NULL-extended side of an outer join.
struct RowEntry {
  std::string binding;
  Doc doc;
};

// One row of the FROM/JOIN pipeline: one entry per item joined so far, in
// FROM order.
using Row = std::vector<RowEntry>;

// The documents of one FROM or JOIN item, read once from the front.
class Relation {
 public:
  virtual ~Relation() = default;
  // The next document, or nothing at the end (and ever after). Throws
  // kelm::Error when the source fails.
  virtual std::optional<Value> next_row() = 0;
  // The total number of documents when known (not the remainder).
  virtual std::optional<uint64_t> size_hint() const = 0;
  // Every document not yet read, at once, when the relation holds them
  // already; nothing otherwise (then read them with next_row).
  virtual std::optional<std::vector<Value>> take_rest() { return std::nullopt; }
};

// A relation over a complete vector; documents are moved out as they are read.
class VecRelation final : public Relation {
 public:
  explicit VecRelation(std::vector<Value> docs) : docs_(std::move(docs)), total_(docs_.size()) {}
  std::optional<Value> next_row() override;
  std::optional<uint64_t> size_hint() const override { return total_; }
  std::optional<std::vector<Value>> take_rest() override;

 private:
  std::vector<Value> docs_;
  size_t pos_ = 0;
  uint64_t total_;
};

// The caller's answer to "which documents does this name stand for". The
// evaluator calls it with TableRef::name exactly as parsed, each time a SELECT
// that reads the name runs. nullptr means no such relation; a failure throws
// kelm::Error, which ends the statement unchanged.
class RelationResolver {
 public:
  virtual ~RelationResolver() = default;
  virtual std::unique_ptr<Relation> resolve(const std::string& name) = 0;

  // The bounds of the statement that reads through this resolver (its
  // subqueries included); null: unbounded.
  StatementGuard* guard = nullptr;
};

// What the evaluator passes down unchanged: the resolver, the runner that
// evaluation uses for subqueries (over that resolver) and the row of the
// statement that encloses this one (for correlated subqueries).
struct EvalContext {
  RelationResolver* resolver = nullptr;
  const SubqueryRunner* runner = nullptr;
  const Bound* outer = nullptr;
  // The statement's bounds (the resolver's): what the rows, groups and
  // sorts held are charged to and what long loops check; null: unbounded.
  StatementGuard* guard = nullptr;

  void check() const {
    if (guard) guard->check();
  }
  void charge(size_t bytes) const {
    if (guard) guard->charge(bytes);
  }
};

// About the bytes a row of the pipeline holds besides its documents.
size_t row_bytes(const Row& row);
// The same for the row a join makes of `left` and one more entry of
// `binding`, without making it.
size_t joined_row_bytes(const Row& left, const std::string& binding);

// Takes rows as they are made, in place of a vector of them: each is bound
// as the row would be (its entries' bindings and documents, in FROM order).
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void add(const Bound& row) = 0;
};

// A Bound over a row's entries, in the given context.
Bound bound_of(const Row& row, const EvalContext& ctx);
// Points b at another row's entries, keeping its context and its room: a
// loop over rows binds each in turn without allocating.
void rebind(Bound& b, const Row& row);

// The left input of a join or of the projection.
class LeftSource {
 public:
  virtual ~LeftSource() = default;
  virtual std::optional<Row> next_left() = 0;
  // Rows still to come, when known.
  virtual std::optional<uint64_t> hint() const = 0;
  // Every row not yet returned; the source is empty afterwards.
  virtual std::vector<Row> take_rows() = 0;
  // (documents read, documents kept) of a streamed FROM item.
  virtual std::optional<std::pair<uint64_t, uint64_t>> stats() const = 0;
};

class VecLeft final : public LeftSource {
 public:
  explicit VecLeft(std::vector<Row> rows) : rows(std::move(rows)) {}
  std::optional<Row> next_left() override;
  std::optional<uint64_t> hint() const override;
  std::vector<Row> take_rows() override;
  std::optional<std::pair<uint64_t, uint64_t>> stats() const override { return std::nullopt; }

  std::vector<Row> rows;
  size_t cursor = 0;
};

// Streams the FROM item: a document becomes a row only when every pushed
// filter is TRUE on it.
class StreamLeft final : public LeftSource {
 public:
  StreamLeft(std::string binding, std::vector<Expr> filters, std::unique_ptr<Relation> relation,
             EvalContext context)
      : binding(std::move(binding)),
        filters(std::move(filters)),
        relation(std::move(relation)),
        context(context) {}
  std::optional<Row> next_left() override;
  std::optional<uint64_t> hint() const override { return relation->size_hint(); }
  std::vector<Row> take_rows() override;
  std::optional<std::pair<uint64_t, uint64_t>> stats() const override {
    return std::make_pair(read, kept);
  }

  std::string binding;
  std::vector<Expr> filters;
  std::unique_ptr<Relation> relation;
  EvalContext context;
  uint64_t read = 0;
  uint64_t kept = 0;
};

// Turns a SELECT's output into documents, as a subquery in FROM and a LATERAL
// item read them: keys from the column aliases by position, else the output
// names; a key met twice keeps its first value.
std::vector<Value> output_documents(SubqueryResult&& out,
                                    const std::vector<std::string>& column_aliases);

// The relation of one FROM or JOIN item (not LATERAL): runs a subquery,
// computes a table function, or asks the resolver.
std::unique_ptr<Relation> fetch(const TableRef& item, const EvalContext& ctx);

}  // namespace kelm::sqlselect

// Result and parameter typing: documents carry no schema, so column and
// parameter type OIDs are inferred from the values at hand, from a bounded
// sample of the collection a statement reads, and from a parameter's place in
// the statement. Nothing here fails: every missing answer falls back to text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/statement_guard.h"
#include "pgwire/messages.h"

namespace kelm::db {
class Db;
}

namespace kelm::pgwire {

// Columns and one type OID per column, in the same order.
struct Shape {
  std::vector<Col> columns;
  std::vector<int32_t> oids;
};

// One prepared statement of a connection.
struct Prepared {
  std::string sql;  // as sent, placeholders included
  std::vector<int32_t> param_oids;
  // The result shape, computed on the first Describe or Bind and kept.
  bool shape_computed = false;
  std::optional<Shape> shape;  // none: the statement returns no rows
};

// One bound portal of a connection.
struct Portal {
  std::string sql;  // every placeholder substituted
  std::vector<int16_t> result_formats;
  std::optional<Executed> executed;  // the one run, columns completed
  size_t cursor = 0;                 // rows of `executed` already sent
  std::optional<Shape> shape;        // the statement's shape, copied at Bind
  std::optional<Shape> sent_shape;   // portal_shape, kept once the rows are out
};

// The value rule: one OID (16, 20, 701 or 25) for the field `field` over `rows`.
int32_t value_oid(std::span<const json::value> rows, std::string_view field);
int32_t value_oid(std::span<const NodeRef> rows, std::string_view field);
// The same, or none when no row gives the field a kind (missing or null).
std::optional<int32_t> seen_oid(std::span<const json::value> rows, std::string_view field);
// Whether a cell of `v` reads correctly as type `oid` of the value rule:
// null and text always, a number as float8, else only its own type.
bool fits_oid(const json::value& v, int32_t oid);

// The declared columns when there are any, else the rows' keys: plain keys in
// order of first sighting, then the "_" keys sorted by bytes.
std::vector<Col> columns_for(std::span<const json::value> rows, std::span<const Col> columns);

// The shape a bound portal's rows go out in; its statement has run. The
// statement's column list, when it has one, fixes the columns; the type OIDs
// are the statement's for binary results, else the rows' own.
Shape portal_shape(const Portal& portal);
// Only the columns of portal_shape.
std::vector<Col> portal_columns(const Portal& portal);

// The collection a statement names (the first top-level FROM, else UPDATE or
// INSERT INTO), or the empty text.
std::string stmt_collection(std::string_view sql);
// The keys of a sample of the collection's documents, sorted by bytes.
std::vector<Col> sample_columns(const std::shared_ptr<db::Db>& db, std::string_view collection);

// The result shape of a statement before it runs, from its probe text (every
// placeholder 0): none when it returns no rows or cannot be told. A statement
// the evaluator owns is run to learn its shape, within `guard` when given; one
// that passes its bounds is typed as the translation would run it.
std::optional<Shape> statement_shape(std::string_view sql, size_t param_count,
                                     const std::shared_ptr<db::Db>& db,
                                     StatementGuard* guard = nullptr);
// One OID per parameter: declared ones (non-zero) kept, the others from the
// placeholder's clause or the column it is compared with, else 25.
std::vector<int32_t> infer_param_oids(std::string_view sql, std::span<const int32_t> declared,
                                      const std::shared_ptr<db::Db>& db);

}  // namespace kelm::pgwire

// Result and parameter typing: documents carry no schema, so column and
// parameter type OIDs are inferred from the values at hand, from a bounded
// sample of the collection a statement reads, and from a parameter's place in
// the statement. Nothing here fails: every missing answer falls back to text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pgwire/messages.h"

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
};

// The value rule: one OID (16, 20, 701 or 25) for the field `field` over `rows`.
int32_t value_oid(std::span<const json::value> rows, std::string_view field);

// The declared columns when there are any, else the rows' keys: plain keys in
// order of first sighting, then the "_" keys sorted by bytes.
std::vector<Col> columns_for(std::span<const json::value> rows, std::span<const Col> columns);

}  // namespace kelm::pgwire

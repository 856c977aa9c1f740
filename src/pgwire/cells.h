// Result cells: a JSON value as a text-format or binary-format cell of a
// DataRow, and the SQL literal text of a float parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"
#include "pgwire/messages.h"

namespace kelm::pgwire {

// The member `source` of `row`, or null when the row is not an object or has
// no such member.
const json::value* field_of(const json::value& row, std::string_view source);

// Reads the cells of result rows by column source: a JSON row's member
// (field_of), or what node_to_json would hold for a node row. A node's own
// key is built inside the reader and lasts until its next read.
class CellOf {
 public:
  const json::value* operator()(const json::value& row, std::string_view source) const {
    return field_of(row, source);
  }
  const json::value* operator()(const NodeRef& row, std::string_view source) const;

 private:
  mutable json::value scratch_;
};

// Appends the text cell (i32 length, bytes; -1 for NULL) to a DataRow being
// built: NULL for an absent or null value; a string as it is; a boolean
// "t"/"f"; anything else as compact JSON.
void put_text_cell(Out& out, const json::value* value);

// Appends the binary cell by type OID; on failure appends nothing and
// returns the error text of a value that does not fit the type.
std::optional<std::string> put_binary_cell(Out& out, const json::value* value, int32_t oid);

// The SQL literal of a float: 'NaN', 'Infinity', '-Infinity' (quoted), else
// the shortest round-trip decimal without an exponent.
std::string fmt_float(double value);

}  // namespace kelm::pgwire

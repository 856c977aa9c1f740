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

// Text cell: none (NULL) for an absent or null value; a string as it is; a
// boolean "t"/"f"; anything else as compact JSON.
std::optional<std::string> cell(const json::value* value);
// Appends the cell (i32 length, bytes; -1 for NULL) to a DataRow being built.
void put_text_cell(Out& out, const json::value* value);

// Binary cell by type OID, or the error text when the value does not fit.
std::variant<std::optional<std::string>, std::string> cell_binary(const json::value* value,
                                                                  int32_t oid);
// Appends the binary cell; on failure appends nothing and returns the error text.
std::optional<std::string> put_binary_cell(Out& out, const json::value* value, int32_t oid);

// The SQL literal of a float: 'NaN', 'Infinity', '-Infinity' (quoted), else
// the shortest round-trip decimal without an exponent.
std::string fmt_float(double value);

}  // namespace kelm::pgwire

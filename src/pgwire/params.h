// Bind parameters: placeholders ($1, $2, ...) outside single-quoted literals,
// parameter values in text or binary format turned into SQL literals, and
// their substitution into the statement text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::pgwire {

// A Bind that cannot be decoded or substituted; the text is the client's message.
struct BindError {
  std::string text;
};

struct Placeholder {
  uint64_t number;  // saturates for numbers too large to count
  size_t start;     // the "$"
  size_t end;       // just past the digits
};
// The placeholders outside single-quoted literals, in text order.
std::vector<Placeholder> placeholders(std::string_view sql);

// The highest placeholder number, 0 when there is none.
uint64_t param_count(std::string_view sql);
// Every placeholder k replaced by values[k-1] ("NULL" for none). Throws
// BindError for $0 or a k beyond the values.
std::string substitute_params(std::string_view sql,
                              std::span<const std::optional<std::string>> values);
// The text with placeholders 1..n replaced by 0 (unchanged when that fails).
std::string probe_sql(std::string_view sql, uint64_t n);

// One parameter as its literal text (none: NULL). Throws BindError.
std::optional<std::string> decode_param(std::optional<std::string_view> bytes, int16_t format,
                                        int32_t oid);

// The format code of position i from a list of codes.
int16_t format_at(std::span<const int16_t> codes, size_t i);

struct BoundText {
  std::string sql;
  std::vector<int16_t> result_formats;
};
// Decodes the rest of a Bind body (from `pos`, just after the two names) and
// substitutes the parameters into `sql`. Throws BindError.
BoundText bind_params(std::string_view body, size_t pos, std::string_view sql,
                      std::span<const int32_t> param_oids);

}  // namespace kelm::pgwire

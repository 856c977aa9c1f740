// The scalar function library of the SQL evaluator: text, array and
// conversion functions with real behaviour, session and server information
// with the fixed answers of this server, and the catalogue helper functions
// that client tools call during introspection (answered with a constant).
// A name the library does not know is refused, never answered with NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pg_identity.h"
#include "sql/ast.h"
#include "sql/value.h"

namespace kelm::sqlselect {

struct Bound;

// The database and role name, and the server version, that the emulated
// server reports everywhere.
inline constexpr std::string_view kDatabaseName = pg_identity::kDatabase;
inline constexpr std::string_view kServerVersion = pg_identity::kServerVersion;

// One row of the function library. Adding a scalar function is adding a row
// to the table in functions.cpp.
struct ScalarFunction {
  std::string_view name;  // lower case
  // Evaluates the call; `name` is the name it was called by.
  Value (*handler)(std::string_view name, const std::vector<Expr>& args, const Bound& b);
  // Same arguments, same answer, wherever the call runs: join key analysis
  // and push-down may evaluate it on one side of a join or while reading.
  bool pure;
};

// The library's row for a lower-case name, or nullptr.
const ScalarFunction* find_function(std::string_view name);

// Whether the library marks the function pure (ASCII case-insensitive); false
// for a name it does not know.
bool is_pure_function(std::string_view name);

// The value of the non-aggregate call name(args...) for the row in b. The
// arguments are evaluated in order, only as far as the function needs them.
// Throws kelm::Error for an unknown name, a set-returning or aggregate name,
// and the function's own failures.
Value eval_func(std::string_view name, const std::vector<Expr>& args, const Bound& b);

// Pieces of the library over plain values, open to tests of their own.
std::string version_text();
// The answer of current_setting for a lower-case setting name, or nullopt
// for a name this server does not know.
std::optional<std::string> setting_value(std::string_view name);
// "YYYY-MM-DD HH:MM:SS+00" for whole seconds since 1970 (negative counts as 0).
std::string utc_timestamp_text(int64_t seconds);
// Upper case for the first letter of each run of letters and digits, lower
// case for the rest (full case mapping).
std::string initcap(std::string_view text);

}  // namespace kelm::sqlselect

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

// The value of the non-aggregate call name(args...) for the row in b. The
// arguments are evaluated in order, only as far as the function needs them.
// Throws kelm::Error for an unknown name, a set-returning or aggregate name,
// and the function's own failures.
Value eval_func(std::string_view name, const std::vector<Expr>& args, const Bound& b);

// Pieces of the library that work on plain values, callable without an
// expression around them.
std::string version_text();
// The answer of current_setting for a lower-case setting name, or nullopt
// for a name this server does not know.
std::optional<std::string> setting_value(std::string_view name);
// "10 kB" and so on, by the rounding of pg_size_pretty.
std::string size_pretty(double bytes);
// "YYYY-MM-DD HH:MM:SS+00" for whole seconds since 1970 (negative counts as 0).
std::string utc_timestamp_text(int64_t seconds);
// Upper case for the first letter of each run of letters and digits, lower
// case for the rest (full case mapping).
std::string initcap(std::string_view text);
// The number of code points of UTF-8 text.
size_t code_points(std::string_view text);

}  // namespace kelm::sqlselect

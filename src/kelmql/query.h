// The parsed form of a query-language text: what the parser builds and the
// executor, the row helpers and the SQL front end read. A Query owns all its
// strings, values and sub-predicates and refers to no database, so one parsed
// query can be kept and run any number of times, from any number of threads.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::query {
class Regex;
struct LikePattern;
struct RegexCompiled;
RegexCompiled regex_compile(std::string_view pattern);
std::optional<std::string> regex_error(std::string_view pattern);
bool regex_match(std::string_view text, std::string_view pattern, bool case_insensitive);
std::string_view lower_text(std::string_view text, std::string& buf);
}  // namespace kelm::query

namespace kelm::kelmql {

// The pattern matchers live in the shared query layer.
using ::kelm::query::LikePattern;
using ::kelm::query::lower_text;
using ::kelm::query::Regex;
using ::kelm::query::RegexCompiled;
using ::kelm::query::regex_compile;
using ::kelm::query::regex_error;
using ::kelm::query::regex_match;

// Predicates and groups nested deeper than this are refused by the parser.
inline constexpr int kMaxQueryNesting = 256;

enum class AggKind : uint8_t { Count, Sum, Avg, Min, Max };
// "count", "sum", "avg", "min", "max": the names used in result rows.
std::string_view agg_kind_name(AggKind kind);

// One ORDER BY key.
struct OrderKey {
  std::string field;
  bool desc = false;
};

// COUNT, SUM f, AVG f, MIN f, MAX f, optionally grouped (GROUP BY g ...).
struct Aggregate {
  std::optional<std::string> group_by;
  std::optional<std::string> field;  // absent for Count, present for every other kind
  AggKind kind = AggKind::Count;
};

enum class CmpOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
// "=", "!=", "<", "<=", ">", ">=".
std::string_view cmp_op_text(CmpOp op);
std::optional<CmpOp> cmp_op_from_text(std::string_view text);

// A predicate tree node. Which fields are meaningful depends on kind:
//   Cmp      field op value                     f op v
//   In       field values (non-empty) negated   f [NOT] IN (v, ...)
//   Between  field lo hi negated                f [NOT] BETWEEN lo AND hi
//   Like     field pattern negated ci           f [NOT] LIKE p / ILIKE p
//   Regex    field pattern negated ci           f ~ p, ~* p, !~ p, !~* p
//   IsNull   field negated                      f IS [NOT] NULL
//   And, Or  children (two or more)             p AND q ..., p OR q ...
//   Not      children (exactly one)             NOT p
// Field names are top-level keys (a dotted name is one key). Literal values
// are strings, numbers (always doubles), booleans or null.
//
// Build Like and Regex nodes with the factories: they also keep the compiled
// matcher, so that evaluation does not compile the pattern once per row. A
// node whose matcher is missing (built field by field) is still evaluated
// correctly, only more slowly. A Regex pattern has passed regex_error().
//
// Destruction is iterative, so a deep tree cannot exhaust the stack.
struct Pred {
  enum class Kind : uint8_t { Cmp, In, Between, Like, Regex, IsNull, And, Or, Not };

  Kind kind = Kind::Cmp;
  std::string field;
  CmpOp op = CmpOp::Eq;
  boost::json::value value;                // Cmp
  std::vector<boost::json::value> values;  // In
  boost::json::value lo, hi;               // Between
  std::string pattern;                     // Like, Regex
  bool negated = false;
  bool case_insensitive = false;
  std::vector<Pred> children;  // And, Or, Not

  // Compiled pattern of a Like or Regex node; case-insensitive nodes hold the
  // form of the lower-cased pattern. For a Regex node a null `regex_program` with
  // `compiled` set means the lower-cased pattern is refused: nothing matches.
  std::shared_ptr<const LikePattern> like_program;
  std::shared_ptr<const Regex> regex_program;
  bool compiled = false;

  static Pred cmp(std::string field, CmpOp op, boost::json::value value);
  static Pred in(std::string field, std::vector<boost::json::value> values, bool negated);
  static Pred between(std::string field, boost::json::value lo, boost::json::value hi,
                      bool negated);
  static Pred like(std::string field, std::string pattern, bool negated, bool case_insensitive);
  // The pattern must pass regex_error().
  static Pred regex(std::string field, std::string pattern, bool negated, bool case_insensitive);
  static Pred is_null(std::string field, bool negated);
  static Pred and_of(std::vector<Pred> children);
  static Pred or_of(std::vector<Pred> children);
  static Pred not_of(Pred child);

  Pred() = default;
  Pred(const Pred&) = default;
  Pred(Pred&&) noexcept = default;
  Pred& operator=(const Pred&) = default;
  Pred& operator=(Pred&&) noexcept = default;
  ~Pred();
};

struct Query {
  std::string collection;               // FROM
  std::optional<Pred> where;            // WHERE; repeated clauses are ANDed in order
  std::vector<OrderKey> order_by;       // ORDER BY; repeated clauses append
  std::optional<uint64_t> limit;        // LIMIT
  std::optional<uint64_t> offset;       // OFFSET
  std::optional<uint64_t> as_of;        // AS OF (a sequence number)
  std::optional<std::string> valid_at;  // VALID AS OF
  std::optional<std::string> search;    // SEARCH
  std::optional<std::string> trace;     // TRACE edge type
  bool reverse = false;                 // REVERSE after TRACE
  std::optional<std::string> traverse;  // TRAVERSE relation
  std::optional<Aggregate> aggregate;   // COUNT / SUM / AVG / MIN / MAX / GROUP BY
  std::optional<Pred> having;           // HAVING; repeated clauses are ANDed in order
};

}  // namespace kelm::kelmql

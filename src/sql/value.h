// Values of the SQL evaluator: plain JSON values (no type system of their own)
// and what the evaluator does with one or two of them: the numeric view, the
// normal form of computed numbers, the text form (also every result cell's
// text), SQL ordering and the binary operators.
//
// Several notions of "equal" exist and are kept apart on purpose:
//   - cmp_values: loose SQL comparison (1 = 1.0, '1' = 1, true = 't');
//   - identical / append_identity_key: strict identity for DISTINCT, grouping
//     and set operations (1, 1.0 and '1' all differ; 0.0 and -0.0 differ);
//   - sqljoin::hkey: the normalised key of a hash join ('1', 1 and 1.0 agree);
//   - structural equality of expressions lives with the syntax tree.
// All functions are stateless and safe to call from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelm::sqlselect {

using Value = boost::json::value;

// Result of cmp_values when the two values are ordered; nullopt is "no order"
// (NULL on either side, NaN in a numeric comparison).
enum class Order { Less, Equal, Greater };

// Numeric view: numbers as doubles, true/false as 1/0, and strings whose whole
// text is a decimal float literal ("1e3", ".5", "5.", "-inf", "NaN"; no blanks,
// no hex). NULL, arrays, objects and other strings have none.
std::optional<double> num(const Value& v);
// The numeric view of a bare text (the string rule above).
std::optional<double> parse_number(std::string_view text);

// Normal form of a computed number: NaN and infinities become NULL; a whole
// value with |d| <= 2^63 becomes an integer (saturating, so 2^63 gives
// 9223372036854775807; unsigned when >= 0, -0.0 gives 0); others stay floats.
Value from_f64(double d);

// Text form: NULL "", booleans "t"/"f", integers in decimal, floats by the
// SQL float layout, strings unchanged, arrays as array literals ({a,"b c"}),
// objects as compact JSON.
std::string as_text(const Value& v);
void append_text(std::string& out, const Value& v);
// The text form as a view: of v itself when it is a string, else of buf.
std::string_view text_view(const Value& v, std::string& buf);
// The SQL float layout alone ("2.0", "0.00001", "1e-6", "1e21").
void append_float(std::string& out, double d);
// Compact JSON with the SQL float layout (the text form of objects).
void append_compact_json(std::string& out, const Value& v);

// SQL ordering of a against b.
std::optional<Order> cmp_values(const Value& a, const Value& b);

// A binary operator other than AND/OR applied to two values. Throws
// kelm::Error with the operator's message ("division by zero", an invalid
// regular expression, "unsupported operator \"^\"").
Value apply_op(std::string_view op, Value left, Value right);
// The same for operands that are only read (no copy needed by the caller).
Value apply_op_ref(std::string_view op, const Value& left, const Value& right);

// Strict identity: same kind and content, integers never equal floats, floats
// compare by their exact representation (0.0 and -0.0 differ), objects member
// by member in stored order.
bool identical(const Value& a, const Value& b);
// A type-tagged text of v such that two values have equal keys exactly when
// they are identical. The key never contains U+0001 (control characters are
// escaped), so keys of several values may be joined with it.
void append_identity_key(std::string& out, const Value& v);

// Boolean view of a condition: only the boolean true counts as true.
inline bool is_true(const Value& v) {
  return v.is_bool() && v.get_bool();
}

}  // namespace kelm::sqlselect

namespace kelm::sqljoin {

// The normalised form of one hash-join key value: NULL, a number (the bits of
// a double, -0.0 stored as 0.0) or a text. Strings that read as numbers become
// numbers, so '1', 1 and 1.0 hash alike; booleans are "t"/"f"; arrays and
// objects are their text form ({1,2}, {"k":1}). Forms never equal one another.
struct HKey {
  std::variant<std::monostate, uint64_t, std::string> v;
  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  friend bool operator==(const HKey&, const HKey&) = default;
};

HKey hkey(const sqlselect::Value& v);
size_t hash_hkey(const HKey& k);

}  // namespace kelm::sqljoin

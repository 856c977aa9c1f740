/*
 * Implements conversion, comparison and operators over JSON values, and the keys built from them.
 * Most paths start from one of two views: num(), which turns a value into a double, and
 * append_text(), which gives its SQL text. cmp_values prefers the numeric view and falls back to
 * text, arithmetic goes through num() and returns through from_f64(), and hkey() normalises values
 * along the same lines so that hash joins can find matches. identical() and append_identity_key()
 * stay apart from this and must change together. Pattern operators keep their last pattern in
 * thread-local variables.
 */
#include "sql/value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "common/error.h"
#include "common/json.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "query/like.h"
#include "query/regex.h"

namespace kelm::sqlselect {

namespace {

// Folds only a, so b must already be lower-case.
bool ieq_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view sv(const boost::json::string& s) {
  return {s.data(), s.size()};
}

}  // namespace

// Takes the sign off first, because from_chars accepts no leading plus. It then handles the word
// forms, checks the whole text against the grammar, and leaves the conversion itself to
// from_chars.
std::optional<double> parse_number(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  std::string_view body = t.substr(i);
  if (body.empty()) return std::nullopt;
  // A second sign ends up here and matches no word, so "+-5" is not a number.
  if (!is_digit(body[0]) && body[0] != '.') {
    double w;
    if (ieq_ascii(body, "inf") || ieq_ascii(body, "infinity")) {
      w = HUGE_VAL;
    } else if (ieq_ascii(body, "nan")) {
      w = std::nan("");
    } else {
      return std::nullopt;
    }
    return neg ? -w : w;
  }
  // Validate the grammar ourselves: from_chars alone would accept a prefix.
  size_t j = 0, int_digits = 0, frac_digits = 0;
  // Position of the first significant digit, as a power of ten (for mapping
  // overflow to infinity and underflow to zero).
  long magnitude = 0;
  // The value is 0.d1d2... times ten to the magnitude, d1 being the first nonzero digit: "123"
  // gives 3, "0.5" gives 0 and "0.001" gives -2.
  bool seen_nonzero = false;
  while (j < body.size() && is_digit(body[j])) {
    if (body[j] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
    ++j;
    ++int_digits;
  }
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && is_digit(body[j])) {
      if (!seen_nonzero) {
        if (body[j] != '0') {
          seen_nonzero = true;
        } else {
          --magnitude;
        }
      }
      ++j;
      ++frac_digits;
    }
  }
  // "5." and ".5" pass with digits on one side; a lone "." has none and is refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exp = 0;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    bool eneg = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
      eneg = body[j] == '-';
      ++j;
    }
    size_t start = j;
    while (j < body.size() && is_digit(body[j])) {
      // The exponent stops growing once it reaches 100000000, which keeps it below 10^9 and within
      // a long of any size. Further digits are still consumed, so a very long exponent remains
      // valid grammar.
      if (exp < 100000000) exp = exp * 10 + (body[j] - '0');
      ++j;
    }
    if (j == start) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (j != body.size()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, so the decimal position
    // decides: "1e400" has 1 + 400 > 0 and becomes infinity, "1e-400" has 1 - 400 < 0 and becomes
    // zero.
    d = seen_nonzero && magnitude + exp > 0 ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

std::optional<double> num(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::bool_:
      return v.get_bool() ? 1.0 : 0.0;
    case boost::json::kind::string:
      return parse_number(sv(v.get_string()));
    default:
      return std::nullopt;
  }
}

// Examples: 3.0 becomes unsigned 3, -4.0 becomes signed -4, 2.5 stays a float, and 1e19 is whole
// but beyond 2^63, so it stays a float as well.
Value from_f64(double d) {
  if (!std::isfinite(d)) return Value();
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::trunc(d) == d && std::fabs(d) <= kTwo63) {
    // The bounds are handled before the general casts, so each cast below sees only a value that
    // its integer type can hold.
    if (d >= kTwo63) return Value(static_cast<uint64_t>(INT64_MAX));
    if (d >= 0) return Value(static_cast<uint64_t>(d));  // -0.0 lands here too
    if (d <= -kTwo63) return Value(INT64_MIN);
    return Value(static_cast<int64_t>(d));
  }
  return Value(d);
}

void append_float(std::string& out, double d) {
  // The JSON writer's layout differs from ours only in the "+" of a positive
  // exponent (1e+16 there, 1e16 here).
  size_t start = out.size();
  json::write_double(out, d);
  // The search begins at start, so an "e" in text that was already in out is left alone.
  size_t e = out.find('e', start);
  if (e != std::string::npos && e + 1 < out.size() && out[e + 1] == '+') out.erase(e + 1, 1);
}

namespace {

// White space that forces quoting of an array element.
bool array_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool needs_array_quotes(std::string_view s) {
  // Without quotes, an array holding one empty string would print as {}, just like an empty array.
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    // This call is what advances i; the loop has no other step.
    char32_t c = unicode::next_code_point_fast(s, i);
    if (c == '"' || c == ',' || c == '\\' || c == '{' || c == '}' || array_space(c)) return true;
  }
  return false;
}

// Recurses through append_text for elements that are neither NULL nor strings, so nested arrays
// nest their braces: ["a", "b c", null, [1, 2]] becomes {a,"b c",NULL,{1,2}}.
void append_array_literal(std::string& out, const boost::json::array& a) {
  out.push_back('{');
  bool first = true;
  for (const Value& e : a) {
    if (!first) out.push_back(',');
    first = false;
    if (e.is_null()) {
      out += "NULL";
    } else if (e.is_string()) {
      std::string_view s = sv(e.get_string());
      if (!needs_array_quotes(s)) {
        out += s;
        continue;
      }
      out.push_back('"');
      for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
    } else {
      append_text(out, e);
    }
  }
  out.push_back('}');
}

}  // namespace

void append_compact_json(std::string& out, const Value& v) {
  json::write(out, v, append_float);
}

void append_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    // NULL adds nothing here. Callers that must tell it from an empty string test for it first, as
    // concat and append_array_literal do.
    case boost::json::kind::null:
      return;
    case boost::json::kind::bool_:
      out.push_back(v.get_bool() ? 't' : 'f');
      return;
    case boost::json::kind::string:
      out += sv(v.get_string());
      return;
    case boost::json::kind::array:
      append_array_literal(out, v.get_array());
      return;
    default:  // numbers and objects
      append_compact_json(out, v);
      return;
  }
}

// buf is appended to and not cleared, so pass it empty. The view is valid only while v, or buf for
// a value that is not a string, lives unchanged.
std::string_view text_view(const Value& v, std::string& buf) {
  if (v.is_string()) return sv(v.get_string());
  append_text(buf, v);
  return buf;
}

std::string as_text(const Value& v) {
  if (v.is_string()) return std::string(sv(v.get_string()));
  std::string out;
  append_text(out, v);
  return out;
}

namespace {

// All three tests fail only when a side is NaN.
std::optional<Order> cmp_doubles(double a, double b) {
  if (a < b) return Order::Less;
  if (a > b) return Order::Greater;
  if (a == b) return Order::Equal;
  return std::nullopt;  // NaN
}

// Compares unsigned bytes with no locale: 'Z' sorts before 'a', and '10' before '9'.
Order cmp_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? Order::Less : c > 0 ? Order::Greater : Order::Equal;
}

// Compares text forms without building them when a side is already a string.
Order cmp_texts(const Value& a, const Value& b) {
  std::string ta, tb;
  std::string_view va, vb;
  if (a.is_string()) {
    va = sv(a.get_string());
  } else {
    append_text(ta, a);
    va = ta;
  }
  if (b.is_string()) {
    vb = sv(b.get_string());
  } else {
    append_text(tb, b);
    vb = tb;
  }
  return cmp_bytes(va, vb);
}

}  // namespace

// Picks the comparison by the pair of kinds. Two strings always compare as bytes, even if both
// look numeric; a number against a string compares as numbers when the string parses. Every
// remaining pair goes by text: 5 against 'abc' compares "5" with "abc" and gives Less, and true
// equals 't'.
std::optional<Order> cmp_values(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (a.is_bool() && b.is_bool()) {
    return cmp_doubles(a.get_bool() ? 1 : 0, b.get_bool() ? 1 : 0);
  }
  const bool an = a.is_number(), bn = b.is_number();
  if (an && bn) return cmp_doubles(*num(a), *num(b));
  if (an && b.is_string()) {
    if (auto x = parse_number(sv(b.get_string()))) return cmp_doubles(*num(a), *x);
  } else if (bn && a.is_string()) {
    if (auto x = parse_number(sv(a.get_string()))) return cmp_doubles(*x, *num(b));
  } else if (a.is_string() && b.is_string()) {
    return cmp_bytes(sv(a.get_string()), sv(b.get_string()));
  }
  return cmp_texts(a, b);
}

namespace {

[[noreturn]] void fail_unsupported(std::string_view op) {
  std::string msg = "unsupported operator ";
  append_quote_debug(msg, op);
  throw Error(std::move(msg));
}

// Both operands are converted before the operator is looked at, so NULL / 0 gives NULL and does
// not throw. Division is done on doubles, so 7 / 2 is 3.5, and fmod keeps the sign of the left
// operand: -7 % 3 is -1.
Value arithmetic(char op, const Value& l, const Value& r) {
  auto a = num(l);
  if (!a) return Value();
  auto b = num(r);
  if (!b) return Value();
  switch (op) {
    case '+':
      return from_f64(*a + *b);
    case '-':
      return from_f64(*a - *b);
    case '*':
      return from_f64(*a * *b);
    case '/':
      if (*b == 0) throw Error("division by zero");
      return from_f64(*a / *b);
    default:  // '%'
      if (*b == 0) throw Error("division by zero");
      return from_f64(std::fmod(*a, *b));
  }
}

Value concat(const Value& l, const Value& r) {
  if (l.is_null() || r.is_null()) return Value();
  std::string t;
  append_text(t, l);
  append_text(t, r);
  return Value(t);
}

// The same, taking a string left operand over to append in place.
Value concat_into(Value l, const Value& r) {
  // A NULL right side must turn the whole result into NULL, so it goes to concat along with any
  // left operand that has no string buffer to extend.
  if (!l.is_string() || r.is_null()) return concat(l, r);
  boost::json::string& s = l.get_string();
  if (r.is_string()) {
    s.append(r.get_string());
  } else {
    std::string t;
    append_text(t, r);
    s.append(t);
  }
  return l;
}

// LIKE with the pattern compiled once while rows keep using the same one.
bool like_cached(std::string_view text, std::string_view pattern, bool case_insensitive) {
  // A one-entry cache per thread. t_have tells "nothing compiled yet" from a cached empty pattern.
  // The compile comes before the key is updated, so if it throws, the old entry still matches its
  // key.
  thread_local std::string t_pattern;
  thread_local bool t_ci = false, t_have = false;
  thread_local query::LikePattern t_compiled;
  if (!t_have || t_ci != case_insensitive || t_pattern != pattern) {
    t_compiled = query::LikePattern::compile(pattern, case_insensitive);
    t_pattern.assign(pattern.data(), pattern.size());
    t_ci = case_insensitive;
    t_have = true;
  }
  return t_compiled.matches(text);
}

// The pattern a row checked last and found valid, so that a pattern repeated
// over many rows is checked once.
thread_local std::string t_valid_pattern;
// Without this flag an empty pattern would equal the initially empty t_valid_pattern and skip its
// check.
thread_local bool t_have_valid_pattern = false;

// Only patterns that pass are remembered, so an invalid one throws each time it is used.
void check_pattern(std::string_view pattern) {
  if (t_have_valid_pattern && t_valid_pattern == pattern) return;
  if (auto err = query::regex_error(pattern)) {
    std::string msg = std::move(*err);
    msg += " \u2014 in ";
    append_quote_debug(msg, pattern);
    msg += ". The supported subset is ^ $ . | ( ) [ ] * + ? and literal text";
    throw Error(std::move(msg));
  }
  t_valid_pattern.assign(pattern.data(), pattern.size());
  t_have_valid_pattern = true;
}

}  // namespace

// Dispatches on operator length first, so the short operators are settled without comparing
// against the long names. Matching is exact: word operators must arrive in upper case with single
// spaces.
Value apply_op_ref(std::string_view op, const Value& left, const Value& right) {
  switch (op.size()) {
    case 1:
      switch (op[0]) {
        case '+':
        case '-':
        case '*':
        case '/':
        case '%':
          return arithmetic(op[0], left, right);
        case '=':
        case '<':
        case '>': {
          auto o = cmp_values(left, right);
          // No order, from NULL or NaN, makes the comparison NULL rather than false.
          if (!o) return Value();
          Order want = op[0] == '=' ? Order::Equal : op[0] == '<' ? Order::Less : Order::Greater;
          return Value(*o == want);
        }
        // Leaves the switch for the regular expression branch below, which serves all four ~
        // forms.
        case '~':
          break;
        default:
          fail_unsupported(op);
      }
      break;
    case 2:
      if (op == "<>" || op == "!=" || op == "<=" || op == ">=") {
        auto o = cmp_values(left, right);
        if (!o) return Value();
        // Selects <= and >=; what remains is <> and !=, which both mean "not equal".
        if (op[1] == '=' && op[0] != '!') {
          return Value(*o == Order::Equal || *o == (op[0] == '<' ? Order::Less : Order::Greater));
        }
        return Value(*o != Order::Equal);
      }
      if (op == "||") return concat(left, right);
      break;
    default:
      break;
  }
  const bool like = op == "LIKE" || op == "ILIKE" || op == "NOT LIKE" || op == "NOT ILIKE";
  const bool regex = op == "~" || op == "~*" || op == "!~" || op == "!~*";
  if (like || regex) {
    if (left.is_null() || right.is_null()) return Value();
    std::string tbuf, pbuf;
    std::string_view text = text_view(left, tbuf), pattern = text_view(right, pbuf);
    bool hit;
    if (like) {
      // True for ILIKE and NOT ILIKE only, since "LIKE" and "NOT LIKE" lack the I.
      hit = like_cached(text, pattern, op.ends_with("ILIKE"));
      if (op.starts_with("NOT")) hit = !hit;
    } else {
      check_pattern(pattern);
      hit = query::regex_match(text, pattern, op.ends_with('*'));
      if (op[0] == '!') hit = !hit;
    }
    return Value(hit);
  }
  if (op == "IS DISTINCT FROM" || op == "IS NOT DISTINCT FROM") {
    bool distinct;
    if (left.is_null() || right.is_null()) {
      distinct = !(left.is_null() && right.is_null());
    } else {
      // cmp_values may return no order for NaN; an empty optional differs from Equal, so such a
      // pair counts as distinct and the result is still a boolean, never NULL.
      distinct = cmp_values(left, right) != Order::Equal;
    }
    // "IS DISTINCT FROM" is 16 characters long; the NOT form is 20.
    return Value(op.size() == 16 ? distinct : !distinct);
  }
  fail_unsupported(op);
}

// Only || gains from owning its left operand: in a chain such as a || b || c the same string can
// keep growing.
Value apply_op(std::string_view op, Value left, Value right) {
  if (op == "||") return concat_into(std::move(left), right);
  return apply_op_ref(op, left, right);
}

namespace {

// Integers are one kind whatever their stored form; floats another.
bool identical_numbers(const Value& a, const Value& b) {
  if (a.is_double() || b.is_double()) {
    return a.is_double() && b.is_double() &&
           std::bit_cast<uint64_t>(a.get_double()) == std::bit_cast<uint64_t>(b.get_double());
  }
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  // Exactly one side is signed here. The sign is tested before the cast because -1 would otherwise
  // turn into 2^64 - 1 and match that unsigned value.
  const Value& s = a.is_int64() ? a : b;  // the signed one
  const Value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<uint64_t>(s.get_int64()) == u.get_uint64();
}

}  // namespace

bool identical(const Value& a, const Value& b) {
  // Must come before the kind test: 5 may be stored as int64 or, as from_f64 does, as uint64, and
  // these are different kinds but one value.
  if (a.is_number() && b.is_number()) return identical_numbers(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case boost::json::kind::string:
      return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end(); ++i, ++j) {
        // Members are paired by position, so {"a":1,"b":2} and {"b":2,"a":1} are not identical.
        // append_identity_key writes members in the same stored order and so agrees.
        if (i->key() != j->key() || !identical(i->value(), j->value())) return false;
      }
      return true;
    }
    default:
      return false;  // numbers handled above
  }
}

// The leading tag separates the kinds: 1 gives i1 and '1' gives s"1".
void append_identity_key(std::string& out, const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.push_back('n');
      return;
    case boost::json::kind::bool_:
      out.push_back(v.get_bool() ? 't' : 'f');
      return;
    case boost::json::kind::uint64:
      out.push_back('i');
      json::write_uint(out, v.get_uint64());
      return;
    case boost::json::kind::int64:
      // Shares its tag with the unsigned case, so that 5 has one key in either stored form.
      out.push_back('i');
      json::write_int(out, v.get_int64());
      return;
    case boost::json::kind::double_:
      // Shortest round-trip digits identify the double, sign of zero included.
      out.push_back('d');
      json::write_double(out, v.get_double());
      return;
    case boost::json::kind::string:
      out.push_back('s');
      json::write_string(out, sv(v.get_string()));
      return;
    case boost::json::kind::array:
      out.push_back('[');
      for (const Value& e : v.get_array()) {
        append_identity_key(out, e);
        // Ending every element with a comma keeps boundaries distinct: [1,2] gives [i1,i2,] and
        // [12] gives [i12,].
        out.push_back(',');
      }
      out.push_back(']');
      return;
    case boost::json::kind::object:
      out.push_back('{');
      for (const auto& kv : v.get_object()) {
        json::write_string(out, kv.key());
        out.push_back(':');
        append_identity_key(out, kv.value());
        out.push_back(',');
      }
      out.push_back('}');
      return;
  }
}

}  // namespace kelm::sqlselect

namespace kelm::sqljoin {

// Follows the conversions of cmp_values, so that values it calls equal across kinds can land on
// one key: '1e0' and 1 both become the bits of 1.0, and true and 't' both become the text "t".
HKey hkey(const sqlselect::Value& v) {
  auto number = [](double d) {
    // The two zeros compare equal but have different bits, and the key is made of the bits.
    if (d == 0) d = 0.0;  // -0.0 keys as 0.0
    return HKey{std::bit_cast<uint64_t>(d)};
  };
  switch (v.kind()) {
    case boost::json::kind::null:
      // Two NULL keys are equal under operator==, so a caller that wants NULL to match nothing has
      // to ask is_null().
      return HKey{};
    case boost::json::kind::bool_:
      return HKey{std::string(v.get_bool() ? "t" : "f")};
    case boost::json::kind::uint64:
    case boost::json::kind::int64:
    case boost::json::kind::double_:
      // num() has a result for each of these three kinds, so the dereference is valid.
      return number(*sqlselect::num(v));
    case boost::json::kind::string: {
      std::string_view s(v.get_string().data(), v.get_string().size());
      if (auto d = sqlselect::parse_number(s)) return number(*d);
      return HKey{std::string(s)};
    }
    default: {
      // The text form, which is what SQL comparison uses for arrays and
      // objects: the array [1,2] must meet the string '{1,2}' it equals.
      std::string t;
      sqlselect::append_text(t, v);
      return HKey{std::move(t)};
    }
  }
}

// Equal keys hash alike because the hash depends only on the form held and its content. A
// collision between forms costs time but not correctness, since operator== still tells them apart.
size_t hash_hkey(const HKey& k) {
  if (const auto* n = std::get_if<uint64_t>(&k.v)) return std::hash<uint64_t>{}(*n);
  if (const auto* s = std::get_if<std::string>(&k.v)) return std::hash<std::string>{}(*s) ^ 0x9e37;
  return 0x51ed;
}

}  // namespace kelm::sqljoin

/*
 * Parses INSERT, UPDATE and DELETE into write plans. Each translator strips its leading keywords,
 * cuts off RETURNING, and reads the collection and the rest from what remains. Values pass through
 * sql_value, which takes literals and evaluates nothing. INSERT then hands each row to
 * take_reserved, which separates the identity and metadata fields from the document, while UPDATE
 * and DELETE use `selection` to build the query text that picks their documents. Input that cannot
 * be read throws Refused, so a caller does not receive a partial plan.
 */
#include "pgwire/translate_write.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/quote.h"

namespace kelm::pgwire {

namespace {

inline bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The collection a write names: the last dotted segment without quotes.
std::string write_collection(std::string_view written) {
  return std::string(unquote(last_segment(trim(written))));
}

// A literal is exactly one SQL string: every quote inside the outer pair is
// half of a doubled pair. Gives the text with the pairs undoubled.
std::optional<std::string> one_literal(std::string_view t) {
  // A lone quote is both front and back, so the length test is needed before the outer pair is cut
  // off.
  if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return std::nullopt;
  const std::string_view inner = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\'') {
      // `'it''s'` gives it's, while `'a'b'` is no single literal and yields nothing.
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    out += inner[i];
  }
  return out;
}

// Nothing means "not an integer that fits", not an error: sql_value then tries float_value, so
// 9223372036854775808 is stored as a float.
std::optional<json::value> integer_value(std::string_view t) {
  std::string_view d = t;
  bool neg = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    neg = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  // from_chars stops at the first character it cannot use and would report success for `12ab`, so
  // the digits are checked beforehand.
  for (char c : d)
    if (!digit(c)) return std::nullopt;
  uint64_t mag = 0;
  const auto res = std::from_chars(d.data(), d.data() + d.size(), mag);
  if (res.ec != std::errc()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (mag > kMaxPos) return std::nullopt;
    return json::value(mag);  // non-negative integers are unsigned, as the JSON reader has them
  }
  // The negative range reaches one further than the positive one: -9223372036854775808 still fits.
  if (mag > kMaxPos + 1) return std::nullopt;
  // `-0` gives the same unsigned zero as `0`.
  if (mag == 0) return json::value(uint64_t{0});
  // The smallest value is named directly because its magnitude has no positive int64_t to negate.
  return json::value(mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(mag));
}

// A decimal float (sign, digits with an optional point, optional exponent) or
// inf / infinity / nan in any case. Non-finite results are null.
std::optional<json::value> float_value(std::string_view t) {
  std::string_view d = t;
  // The sign is taken off by hand because from_chars does not accept a leading `+`.
  bool neg = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    neg = d.front() == '-';
    d.remove_prefix(1);
  }
  // A null value inside the optional is a result; nullopt would mean that the text is not a
  // number.
  if (equals_ci(d, "inf") || equals_ci(d, "infinity") || equals_ci(d, "nan")) return json::value();
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < d.size() && digit(d[i])) ++i, ++mantissa_digits;
  if (i < d.size() && d[i] == '.') {
    ++i;
    while (i < d.size() && digit(d[i])) ++i, ++mantissa_digits;
  }
  // Digits may stand on either side of the point, so `5.` and `.5` pass, but `.` alone does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
    size_t j = i + 1;
    if (j < d.size() && (d[j] == '+' || d[j] == '-')) ++j;
    const size_t exp_start = j;
    while (j < d.size() && digit(d[j])) ++j;
    // An exponent needs at least one digit: `1e` and `1e+` are not numbers.
    if (j == exp_start) return std::nullopt;
    i = j;
  }
  if (i != d.size()) return std::nullopt;
  double v = 0;
  const auto res = std::from_chars(d.data(), d.data() + d.size(), v);
  if (res.ptr != d.data() + d.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is infinite (null); too small rounds to zero: a negative
    // exponent, or no exponent and an integer part of zeros.
    const size_t e = d.find_first_of("eE");
    // The leading sign is already gone, so a `-` found after the `e` belongs to the exponent:
    // `1e-999` becomes 0 and `1e999` null.
    const bool small =
        e != std::string_view::npos
            ? d.find('-', e) != std::string_view::npos
            : d.substr(0, d.find('.')).find_first_not_of('0') == std::string_view::npos;
    if (!small) return json::value();
    v = 0.0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  if (neg) v = -v;
  if (!std::isfinite(v)) return json::value();
  return json::value(v);
}

// `*` gives an empty list, which only the `present` flag tells apart from having no RETURNING.
std::vector<Col> returning_columns(std::string_view list) {
  std::vector<Col> cols;
  if (list == "*") return cols;
  for (std::string_view part : split_top(list)) {
    std::string name(unquote(last_segment(split_first_word(part).first)));
    cols.push_back({name, name});
  }
  return cols;
}

}  // namespace

// Has to run before the rows or the WHERE clause are read, or the RETURNING list would be taken as
// part of them. Without the keyword the text comes back as it was; either way the result views the
// caller's text.
std::pair<std::string_view, Returning> split_returning(std::string_view text) {
  const auto p = find_kw(text, "RETURNING");
  if (!p) return {text, Returning{}};
  return {trim(text.substr(0, *p)), Returning{true, returning_columns(trim(text.substr(*p + 9)))}};
}

json::value sql_value(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) throw Refused("empty value");
  if (equals_ci(t, "NULL")) return json::value();
  if (equals_ci(t, "TRUE")) return json::value(true);
  if (equals_ci(t, "FALSE")) return json::value(false);
  // Quoted and bare text take separate paths, so `'42'` stays a string. Integers are tried before
  // floats, so 42 keeps its integer type and 4.2 becomes a float.
  if (t.front() != '\'') {
    if (auto v = integer_value(t)) return *v;
    if (auto v = float_value(t)) return *v;
  } else if (auto s = one_literal(t)) {
    json::value v;
    v.emplace_string() = *s;
    return v;
  }
  throw Refused(fmt::format(
      "cannot use {} as a value — this endpoint accepts string literals, numbers, TRUE/FALSE and "
      "NULL. Expressions, casts and function calls are not evaluated, because storing an "
      "unevaluated expression as text would be worse than refusing it",
      quote_debug(t)));
}

// Lifts the reserved fields out of a row and leaves the rest as the document. With `_id` "a",
// `_caused_by` "x" and `qty` 2, the row gets id "a", one cause "x" and a document holding only
// `qty`.
InsertRow take_reserved(json::object obj) {
  InsertRow row;
  // `_id` wins over `id`. If a row has both, `id` stays in the document as an ordinary field.
  const char* id_key = obj.contains("_id") ? "_id" : "id";
  if (auto it = obj.find(id_key); it != obj.end()) {
    const json::value& v = it->value();
    // A string is used as it is and another value as its JSON text, so 7 becomes "7". Null leaves
    // the id unset, as if the column had not been given.
    if (v.is_string())
      row.id = std::string(v.get_string());
    else if (!v.is_null())
      row.id = json::to_string(v);
    obj.erase(it);
  }
  if (auto it = obj.find("_caused_by"); it != obj.end()) {
    const json::value& v = it->value();
    if (v.is_array()) {
      for (const json::value& e : v.get_array())
        if (e.is_string()) row.caused_by.emplace_back(e.get_string());
    } else if (v.is_string()) {
      row.caused_by.emplace_back(v.get_string());
    }
    obj.erase(it);
  }
  // Each key is paired with the row field it fills. Only a string sets the field, but the key
  // leaves the document in either case.
  for (auto [key, slot] :
       {std::pair{"_valid_from", &row.valid_from}, std::pair{"_valid_to", &row.valid_to}}) {
    if (auto it = obj.find(key); it != obj.end()) {
      if (it->value().is_string()) *slot = std::string(it->value().get_string());
      obj.erase(it);
    }
  }
  // Must stay last: the erasures above work on `obj`, and what is left of it is the document.
  row.doc = std::move(obj);
  return row;
}

// Works on slices of `s`: the head up to VALUES gives collection and column names, the text behind
// it the rows. `INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')` yields two rows.
Stmt translate_insert(std::string_view s) {
  const auto after_insert = strip_prefix_ci(s, "INSERT");
  const auto r = after_insert ? strip_prefix_ci(*after_insert, "INTO") : std::nullopt;
  if (!r) throw Refused("expected INSERT INTO");
  const auto values_at = find_kw(*r, "VALUES");
  if (!values_at)
    throw Refused("expected VALUES — `INSERT … SELECT` is not supported on this endpoint");
  const std::string_view head = trim(r->substr(0, *values_at));
  const size_t open = head.find('(');
  if (open == std::string_view::npos)
    throw Refused(
        "INSERT needs an explicit column list — `INSERT INTO t (a, b) VALUES (…)`. KELM is "
        "schemaless, so there is no declared column order to infer from");
  std::string collection = write_collection(head.substr(0, open));
  if (collection.empty()) throw Refused("expected a collection name after INSERT INTO");
  const size_t close = head.rfind(')');
  if (close == std::string_view::npos) throw Refused("unterminated column list");
  // Guards the subtraction below, which would wrap around for a head such as `t )(`.
  if (close < open) throw Refused("malformed column list");
  std::vector<std::string_view> names;
  for (std::string_view n : split_top(head.substr(open + 1, close - open - 1)))
    names.push_back(unquote(trim(n)));
  if (names.empty()) throw Refused("the column list is empty");

  const auto values = strip_prefix_ci(r->substr(*values_at), "VALUES");
  if (!values) throw Refused("expected VALUES after the column list");
  // Cut off first, because a last row reading `(1) RETURNING id` would fail the closing
  // parenthesis test.
  auto [values_text, returning] = split_returning(*values);

  Stmt::Insert ins{std::move(collection), {}, std::move(returning)};
  for (std::string_view row : split_top(values_text)) {
    // The length test keeps a single parenthesis from reaching the cut, where size - 2 would wrap
    // around.
    if (row.size() < 2 || row.front() != '(' || row.back() != ')')
      throw Refused(
          fmt::format("expected a parenthesised row of values, got {}", quote_debug(row)));
    const std::vector<std::string_view> vals = split_top(row.substr(1, row.size() - 2));
    // Equal counts are what allow the loop below to index both lists with the same `i`.
    if (vals.size() != names.size())
      throw Refused(fmt::format("{} values for {} columns — every row must match the column list",
                                vals.size(), names.size()));
    json::object obj;
    for (size_t i = 0; i < names.size(); ++i) obj[names[i]] = sql_value(vals[i]);
    ins.rows.push_back(take_reserved(std::move(obj)));
  }
  if (ins.rows.empty()) throw Refused("INSERT with no rows");
  return Stmt{std::move(ins)};
}

namespace {

// "FROM <collection> <clause>" with the clause's qualifiers removed and its
// literals rewritten.
std::string selection(const std::string& collection, std::string_view clause,
                      const std::optional<std::string>& alias) {
  // An empty clause leaves just `FROM <collection>`, so a statement without WHERE selects with no
  // condition.
  const std::string where = strip_column_qualifiers(trim(clause), collection, alias);
  require_kelmql_word("collection", collection);
  return std::string(trim(fmt::format("FROM {} {}", collection, sql_literals_to_kelmql(where))));
}

}  // namespace

Stmt translate_update(std::string_view s) {
  const auto r = strip_prefix_ci(s, "UPDATE");
  if (!r) throw Refused("expected UPDATE");
  const auto set_at = find_kw(*r, "SET");
  if (!set_at) throw Refused("expected SET in UPDATE");
  auto [coll_word, more] = split_first_word(r->substr(0, *set_at));
  std::string collection = write_collection(coll_word);
  if (collection.empty()) throw Refused("expected a collection name after UPDATE");
  std::optional<std::string> alias;
  // The word after the collection is the alias, unless it is AS; then the next one is. `orders o`
  // and `orders AS o` both give `o`.
  auto [second, rest] = split_first_word(more);
  if (equals_ci(second, "AS")) second = split_first_word(rest).first;
  if (!second.empty()) alias = std::string(unquote(second));

  // RETURNING stands behind WHERE, so removing it first lets the WHERE slice run to the end of the
  // body.
  auto [body, returning] = split_returning(trim(r->substr(*set_at + 3)));
  std::string_view assignments = body;
  std::string_view where;
  // The slice keeps the word WHERE itself, since it is copied into the query text as a clause.
  if (auto w = find_kw(body, "WHERE")) {
    assignments = body.substr(0, *w);
    where = body.substr(*w);
  }
  Stmt::Update up{std::move(collection), {}, {}, std::move(returning)};
  for (std::string_view part : split_top(assignments)) {
    // The first `=` separates name and value, so `note = 'a=b'` assigns to `note` and keeps the
    // second one in the literal.
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      throw Refused(fmt::format("expected `col = value` in SET, got {}", quote_debug(part)));
    std::string col(unquote(trim(part.substr(0, eq))));
    if (col.empty()) throw Refused("empty column name in SET");
    up.assignments.emplace_back(std::move(col), sql_value(part.substr(eq + 1)));
  }
  if (up.assignments.empty()) throw Refused("UPDATE with no assignments");
  // Reads the name from `up` because the local `collection` has been moved from by now.
  up.select = selection(up.collection, where, alias);
  return Stmt{std::move(up)};
}

Stmt translate_delete(std::string_view s) {
  const auto after_delete = strip_prefix_ci(s, "DELETE");
  const auto r = after_delete ? strip_prefix_ci(*after_delete, "FROM") : std::nullopt;
  if (!r) throw Refused("expected DELETE FROM");
  auto [b, returning] = split_returning(*r);
  auto [coll_word, behind] = split_first_word(b);
  std::string collection = write_collection(coll_word);
  if (collection.empty()) throw Refused("expected a collection name after DELETE FROM");
  const AliasSplit split = split_table_alias(behind);
  // Built before the return statement, which moves `collection` away; `selection` still needs the
  // name.
  std::string select = selection(collection, split.rest, split.alias);
  return Stmt{Stmt::Delete{std::move(collection), std::move(select), std::move(returning)}};
}

}  // namespace kelm::pgwire

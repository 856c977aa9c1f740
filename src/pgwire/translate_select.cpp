/*
 * Rewrites one SELECT over one collection as query text by cutting and rejoining slices of the
 * statement; no tree is built. translate_select refuses what it cannot express, reads the select
 * list into a Shape, and then passes the text behind the table through the AS OF, ORDER BY, GROUP
 * BY and HAVING rewriters in turn. The Shape must be complete before they run, because positions,
 * grouped columns and HAVING names are resolved against it. GROUP BY must precede HAVING, which
 * reads the group key it stores.
 */
#include "pgwire/translate_select.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/quote.h"
#include "common/unicode.h"

namespace kelm::pgwire {

namespace {

constexpr std::string_view kSubqueryRefusal =
    "subqueries in FROM are not supported — except `SELECT count(*) FROM (…)`, which is "
    "rewritten to a flat count when the inner query has no LIMIT, OFFSET, DISTINCT, GROUP BY or "
    "aggregate of its own (any of those would make the two counts different numbers)";
// Shared by two checks: a comma inside the first word after FROM, and a comma behind the table or
// its alias.
constexpr std::string_view kSecondRelationRefusal =
    "selecting from more than one collection is not supported (no JOIN)";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The earliest position of any of `kws` in `text`, or the text's end.
size_t earliest_kw(std::string_view text, std::initializer_list<std::string_view> kws) {
  // Starting at the text's end means a caller can cut at the result without a test: the part
  // behind it is then simply empty.
  size_t end = text.size();
  for (std::string_view kw : kws)
    if (auto p = find_kw(text, kw)) end = std::min(end, *p);
  return end;
}

// A plain column: letters, digits, `_` and `$`, not beginning with a digit.
bool plain_column(std::string_view seg) {
  if (seg.empty() || (seg.front() >= '0' && seg.front() <= '9')) return false;
  size_t i = 0;
  while (i < seg.size()) {
    // Advances `i` past the code point, so the loop has no increment of its own. Letters outside
    // ASCII are accepted through is_alphanumeric.
    const char32_t cp = unicode::next_code_point_fast(seg, i);
    if (cp == '_' || cp == '$') continue;
    if (cp < 0x80) {
      if (!((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')))
        return false;
    } else if (!unicode::is_alphanumeric(cp)) {
      return false;
    }
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// What the select list builds up while it is read.
struct Shape {
  // One entry per select-list item in written order, which is what ORDER BY positions index.
  // `source` is the field in the result row, `name` the output label. Empty for `SELECT *`.
  std::vector<Col> columns;
  std::string agg_clause;             // " COUNT", " SUM amount", or empty
  std::vector<std::string> agg_keys;  // "count", "sum_amount", ...
  // Set by rewrite_group_by; stays empty when the statement has no GROUP BY.
  std::optional<std::string> group_key;

  bool is_agg_key(std::string_view key) const {
    return std::find(agg_keys.begin(), agg_keys.end(), key) != agg_keys.end();
  }
};

// Sorts one item into count, named aggregate or plain column, and records it in the Shape.
// `SUM(o.amount) AS total` gives the clause " SUM amount", the key "sum_amount" and a column with
// source "sum_amount" and name "total".
void read_select_item(std::string_view item, Shape& shape) {
  if (item.empty()) throw Refused("empty column in the select list");
  auto [expr, alias] = split_output_alias(item);
  if (starts_with_ci(expr, "COUNT(")) {
    // Does not replace a named aggregate read earlier: the grouped row carries `count` beside it,
    // so `SUM(a), COUNT(*)` needs only the SUM clause.
    if (shape.agg_clause.empty()) shape.agg_clause = " COUNT";
    shape.agg_keys.emplace_back("count");
    shape.columns.push_back({"count", alias.value_or("count")});
    return;
  }
  for (std::string_view fn : {"SUM", "AVG", "MIN", "MAX"}) {
    // The parenthesis must directly follow the name, so a column called `summary` is not taken for
    // SUM.
    if (!(starts_with_ci(expr, fn) && expr.size() > fn.size() && expr[fn.size()] == '(')) continue;
    std::string_view arg = expr.substr(fn.size() + 1);
    while (!arg.empty() && arg.back() == ')') arg.remove_suffix(1);
    arg = trim(arg);
    if (arg.empty() || arg == "*") throw Refused(fmt::format("{}() needs a column", fn));
    const std::string field(unquote(last_segment(arg)));
    // The field is written into the query text without quotes, so it has to pass this check first.
    require_kelmql_word("column", field);
    const std::string word = fmt::format("{} {}", fn, field);
    if (!shape.agg_clause.empty()) {
      const std::string_view have = trim(shape.agg_clause);
      // A lone COUNT may be replaced and the same aggregate may be repeated, but `SUM(a), AVG(a)`
      // is refused because the two words differ.
      if (have != "COUNT" && have != word)
        throw Refused(fmt::format(
            "only one of SUM/AVG/MIN/MAX is supported per statement (already have {}, then {}) — "
            "KELMQL's grouped row carries the group key, `count`, and ONE named aggregate",
            quote_debug(have), quote_debug(word)));
    }
    shape.agg_clause = " " + word;
    const std::string name = lower_ascii(fn);
    std::string key = name + "_" + field;
    // The key is copied here before the next line moves it into the column. Swapping the two would
    // store an emptied string.
    shape.agg_keys.push_back(key);
    shape.columns.push_back({std::move(key), alias.value_or(name)});
    return;
  }
  // Qualifier and quotes are dropped before the test, so `t.name` is read as `name`, while
  // `price*2` fails on the `*`.
  const std::string seg(unquote(last_segment(expr)));
  if (!plain_column(seg))
    throw Refused(fmt::format(
        "expressions in the select list are not supported ({}) — supported: *, a column list, "
        "COUNT(*), or SUM/AVG/MIN/MAX(col). Compute it in your client, or read the column and "
        "map it there",
        quote_debug(item)));
  shape.columns.push_back({seg, alias.value_or(seg)});
}

// Turns `AS OF SYSTEM TIME '42' WHERE a = 1` into `AS OF 42 WHERE a = 1`. A clause without the
// phrase comes back unchanged.
std::string rewrite_as_of(std::string clause) {
  constexpr std::string_view kw = "AS OF SYSTEM TIME";
  const auto p = find_kw(clause, kw);
  if (!p) return clause;
  const std::string_view before = trim(std::string_view(clause).substr(0, *p));
  auto [raw, after] = split_first_word(std::string_view(clause).substr(*p + kw.size()));
  std::string_view token = trim(raw);
  while (!token.empty() && token.front() == '\'') token.remove_prefix(1);
  while (!token.empty() && token.back() == '\'') token.remove_suffix(1);
  token = unquote(token);
  // The parse only validates. The token's own text goes into the query, so the number is not
  // reformatted.
  if (!parse_u64(token))
    throw Refused(fmt::format(
        "AS OF SYSTEM TIME takes a KELM sequence number here, not a timestamp (got {}). KELM's "
        "history is sequence-addressed and never garbage-collected, so a seq is exact where a "
        "wall-clock time would be approximate",
        quote_debug(token)));
  return std::string(trim(fmt::format("{} AS OF {} {}", before, token, trim(after))));
}

// Replaces select-list positions by the column they point at. With `region, COUNT(*) AS n` as the
// list, `ORDER BY 2 DESC` becomes `ORDER BY count DESC`: the row field is written, not the alias.
// Items that do not start with a number are kept as written.
std::string rewrite_order_by(std::string clause, const Shape& shape) {
  const auto p = find_kw(clause, "ORDER BY");
  if (!p) return clause;
  const std::string_view text = clause;
  const std::string_view behind = text.substr(*p + 8);
  // The list ends at the first of these words. Without this bound `ORDER BY 2 LIMIT 5` would carry
  // the LIMIT into the last item.
  const size_t end =
      earliest_kw(behind, {"LIMIT", "OFFSET", "GROUP BY", "TRACE", "TRAVERSE", "SEARCH"});
  std::vector<std::string> items;
  for (std::string_view raw : split_top_level(behind.substr(0, end))) {
    const std::string_view item = trim(raw);
    if (item.empty()) continue;
    auto [first, rest] = split_first_word(item);
    const auto n = parse_u64(first);
    if (!n || *n == 0) {
      items.emplace_back(item);
      continue;
    }
    // Must come before the lookup below, which indexes with n - 1: with two columns, 2 reads index
    // 1 and 3 is refused.
    if (*n > shape.columns.size()) {
      if (shape.columns.empty())
        throw Refused(fmt::format(
            "ORDER BY {} is a select-list POSITION, and `SELECT *` has no list to index — name "
            "the column instead",
            *n));
      throw Refused(fmt::format("ORDER BY {} is out of range: the select list has {} column(s)", *n,
                                shape.columns.size()));
    }
    const std::string& source = shape.columns[*n - 1].source;
    require_kelmql_word("column", source);
    std::string out = source;
    // Copies what follows the position, such as DESC, word by word with single blanks.
    for (std::string_view w = rest; !w.empty();) {
      auto [word, more] = split_first_word(w);
      out += ' ';
      out += word;
      w = more;
    }
    items.push_back(std::move(out));
  }
  // The slices keep the blanks at their cut edges, so the joined text is collapsed.
  return collapse_blanks(
      fmt::format("{} ORDER BY {} {}", text.substr(0, *p), join(items, ", "), behind.substr(end)));
}

// Places the pending aggregate directly behind the group key. With " SUM amount" pending, `WHERE a
// = 1 GROUP BY region LIMIT 5` becomes `WHERE a = 1 GROUP BY region SUM amount LIMIT 5`.
std::string rewrite_group_by(std::string clause, Shape& shape) {
  const auto p = find_kw(clause, "GROUP BY");
  if (!p) return clause;
  const std::string_view text = clause;
  const std::string_view before = trim(text.substr(0, *p));
  const std::string_view after = trim(text.substr(*p + 8));
  // The key ends at the first comma or blank. A failed find gives npos, the largest value, so min
  // picks the one that exists; if neither does, the key takes the whole text and `rest` is empty.
  const size_t key_end = std::min(after.find(','), after.find(' '));
  const std::string key(unquote(trim(after.substr(0, key_end))));
  const std::string_view rest =
      key_end == std::string_view::npos ? std::string_view() : trim(after.substr(key_end));
  if (!rest.empty() && rest.front() == ',')
    throw Refused(fmt::format(
        "GROUP BY takes one key here (got {} and more) — KELMQL groups by a single field, and "
        "grouping by only the first would aggregate over rows the query meant to keep apart",
        quote_debug(key)));
  // `SELECT region, city ... GROUP BY region` is refused for `city`. `SELECT *` has no columns
  // recorded and passes.
  for (const Col& c : shape.columns)
    if (c.source != key && c.source != "count" && !shape.is_agg_key(c.source))
      throw Refused(fmt::format(
          "column {} must appear in the GROUP BY clause or be used in an aggregate function — a "
          "grouped row carries the group key, `count`, and the aggregate, nothing else",
          quote_debug(c.source)));
  require_kelmql_word("column", key);
  std::string out =
      collapse_blanks(fmt::format("{} GROUP BY {}{} {}", before, key, shape.agg_clause, rest));
  // The aggregate now stands in the clause. Left set, it would be written a second time behind the
  // collection name by translate_select.
  shape.agg_clause.clear();
  shape.group_key = key;
  return out;
}

// Maps the left side of the condition to a field of the grouped row. With `SUM(amount) AS total`,
// `HAVING total > 10` becomes `HAVING sum_amount > 10`. Tried in order: COUNT itself, an alias of
// the count, an aggregate key, an alias of an aggregate, and last the group key.
std::string rewrite_having(std::string clause, const Shape& shape) {
  const auto p = find_kw(clause, "HAVING");
  if (!p) return clause;
  const std::string_view text = clause;
  const std::string_view behind = text.substr(*p + 6);
  const size_t end = earliest_kw(behind, {"ORDER BY", "LIMIT", "OFFSET"});
  const std::string_view cond = behind.substr(0, end);
  // The first operator character ends the left side, so `>=` and `!=` stay whole in the right
  // part. Without an operator the entire condition is the left side.
  const size_t op = cond.find_first_of("!<=>");
  const std::string_view left = trim(cond.substr(0, op));
  if (left.empty()) return clause;

  std::optional<std::string> field;
  // Blanks are removed so that `COUNT ( * )` compares equal to `COUNT(*)`.
  std::string squeezed;
  for (char c : left)
    if (c != ' ') squeezed += c;
  if (equals_ci(left, "COUNT") || equals_ci(squeezed, "COUNT(*)")) field = "count";
  if (!field)
    for (const Col& c : shape.columns)
      if (equals_ci(c.name, left) && c.source == "count") field = "count";
  if (!field)
    for (const std::string& k : shape.agg_keys)
      if (equals_ci(k, left)) field = k;
  if (!field)
    for (const Col& c : shape.columns)
      if (!field && equals_ci(c.name, left) && shape.is_agg_key(c.source)) field = c.source;
  if (!field) {
    // The group key already carries its own name in the row, so the clause needs no rewriting.
    if (shape.group_key && equals_ci(left, *shape.group_key)) return clause;
    throw Refused(fmt::format(
        "HAVING names {}, which this grouped row does not carry. It has the group key{}{}. "
        "Filtering on anything else would answer zero rows rather than report a mistake",
        quote_debug(left),
        shape.group_key ? fmt::format(" ({})", quote_debug(*shape.group_key)) : std::string(),
        shape.agg_keys.empty() ? std::string() : ", plus " + join(shape.agg_keys, ", ")));
  }
  const std::string_view from_op = op == std::string_view::npos ? "" : trim(cond.substr(op));
  const std::string condition = fmt::format("{} {}", *field, from_op);
  return std::string(trim(fmt::format("{} HAVING {} {}", trim(text.substr(0, *p)), condition,
                                      trim(behind.substr(end)))));
}

}  // namespace

// Tries AS first, then a bare trailing word. `COUNT(*) n` gives `COUNT(*)` and `n`; `COUNT( * )`
// has no alias because its blanks lie inside parentheses. The expression is a view into `item` and
// must not outlive it; the alias is a copy.
std::pair<std::string_view, std::optional<std::string>> split_output_alias(std::string_view item) {
  if (auto p = find_kw(item, "AS")) {
    const std::string_view alias = unquote(trim(item.substr(*p + 2)));
    if (!alias.empty()) return {trim(item.substr(0, *p)), std::string(alias)};
  }
  // The last white space outside literals at depth zero (double quotes are
  // not tracked here).
  std::optional<size_t> last;
  // Kept apart from `last` because a blank outside ASCII takes several bytes in UTF-8, so the
  // alias does not simply start at `last` + 1.
  size_t last_end = 0;
  bool lit = false;
  long depth = 0;
  for (size_t i = 0; i < item.size();) {
    const char c = item[i];
    // Stepping by single bytes is enough here: a quote byte cannot occur inside a multi-byte UTF-8
    // sequence. A doubled quote closes the literal and reopens it at once.
    if (lit) {
      if (c == '\'') lit = false;
      ++i;
      continue;
    }
    if (c == '\'') {
      lit = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
    size_t next = i;
    const char32_t cp = unicode::next_code_point_fast(item, next);
    if (depth == 0 &&
        (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x80 && unicode::is_white_space(cp)))) {
      last = i;
      last_end = next;
    }
    i = next;
  }
  if (last) {
    const std::string_view alias = unquote(trim(item.substr(last_end)));
    if (!alias.empty()) return {trim(item.substr(0, *last)), std::string(alias)};
  }
  return {item, std::nullopt};
}

// Gives up with nullopt at each doubtful point, which the caller turns into the subquery refusal.
// `count(*)` over `(SELECT id FROM t WHERE a = 1 ORDER BY id) s` becomes `SELECT count(*) FROM t
// WHERE a = 1`.
std::optional<std::string> flatten_count_of_subquery(std::string_view select_list,
                                                     std::string_view from_text) {
  auto [expr, alias] = split_output_alias(select_list);
  std::string squeezed;
  for (char c : expr)
    if (c != ' ') squeezed += c;
  if (!equals_ci(squeezed, "COUNT(*)")) return std::nullopt;
  if (from_text.empty() || from_text.front() != '(') return std::nullopt;

  // Finds the partner of the opening parenthesis at index 0, ignoring parentheses inside literals.
  // A doubled quote flips `lit` twice and so leaves it as it was.
  std::optional<size_t> close;
  bool lit = false;
  long depth = 0;
  for (size_t i = 0; i < from_text.size() && !close; ++i) {
    const char c = from_text[i];
    if (c == '\'') {
      lit = !lit;
    } else if (!lit && c == '(') {
      ++depth;
    } else if (!lit && c == ')') {
      if (depth == 1) close = i;
      --depth;
    }
  }
  if (!close) return std::nullopt;
  const std::string_view inner = trim(from_text.substr(1, *close - 1));
  // Only a table alias may follow the subquery. An outer WHERE, for instance, would filter the
  // rows being counted, so it prevents the rewrite.
  if (!trim(split_table_alias(from_text.substr(*close + 1)).rest).empty()) return std::nullopt;

  if (!starts_with_ci(inner, "SELECT")) return std::nullopt;
  // Each of these can change how many rows the inner query yields: `LIMIT 10` would cap the count
  // at 10, while the flat count would not be capped.
  for (std::string_view kw : {"LIMIT", "OFFSET", "GROUP BY", "HAVING", "UNION", "INTERSECT",
                              "EXCEPT", "JOIN", "DISTINCT"})
    if (find_kw(inner, kw)) return std::nullopt;
  const auto from = find_kw(inner, "FROM");
  if (!from) return std::nullopt;
  // Upper-cased because `contains` compares case exactly. An inner aggregate without GROUP BY
  // yields one row, so the outer count would be 1 whatever the size of the collection.
  const std::string inner_list = unicode::to_upper(inner.substr(0, *from));
  for (std::string_view agg :
       {"COUNT(", "SUM(", "AVG(", "MIN(", "MAX(", "ARRAY_AGG(", "STRING_AGG("})
    if (contains(inner_list, agg)) return std::nullopt;
  std::string_view inner_from = trim(inner.substr(*from + 4));
  if (!inner_from.empty() && inner_from.front() == '(') return std::nullopt;
  // Sorting does not change a count, so the inner ORDER BY is dropped.
  if (auto ob = find_kw(inner_from, "ORDER BY")) inner_from = trim(inner_from.substr(0, *ob));
  return fmt::format("SELECT count(*){} FROM {}",
                     alias ? fmt::format(" AS {}", *alias) : std::string(), inner_from);
}

Stmt translate_select(std::string_view s, std::string_view u, bool flatten) {
  if (contains(u, " JOIN "))
    throw Refused(
        "JOIN is not supported — KELMQL is single-collection; join in your client or model the "
        "relation with LINK/TRAVERSE");
  if (contains(u, " UNION ")) throw Refused("UNION is not supported");
  if (contains(u, " INTERSECT ")) throw Refused("INTERSECT is not supported");
  if (contains(u, " EXCEPT ")) throw Refused("EXCEPT is not supported");
  if (contains(u, " OVER (")) throw Refused("window functions are not supported");
  if (contains(u, "DISTINCT "))
    throw Refused(
        "DISTINCT is not supported — GROUP BY <col> gives the distinct values with counts");
  if (!find_kw(s, "FROM")) throw Refused("SELECT without FROM is not supported on this endpoint");

  const auto rest = strip_prefix_ci(s, "SELECT");
  // `u` can begin with SELECT when `s` does not, since some non-ASCII letters have an ASCII upper
  // case; such a statement is refused here.
  if (!rest) throw Refused("expected SELECT");
  const auto from = find_kw(*rest, "FROM");
  if (!from) throw Refused("expected FROM after the select list");
  const std::string_view select_list = trim(rest->substr(0, *from));
  const std::string_view from_text = trim(rest->substr(*from + 4));
  if (from_text.empty()) throw Refused("expected a collection name after FROM");

  if (from_text.front() == '(') {
    if (flatten) {
      if (auto flat = flatten_count_of_subquery(select_list, from_text)) {
        // The rewrite never begins its FROM with a parenthesis, and is not
        // flattened again, so this goes one level deep at most.
        const std::string fs = normalise(*flat);
        return translate_select(fs, unicode::to_upper(fs), false);
      }
    }
    throw Refused(std::string(kSubqueryRefusal));
  }

  const size_t word_end = std::min(from_text.find(' '), from_text.size());
  const std::string_view word = from_text.substr(0, word_end);
  if (contains(word, ",")) throw Refused(std::string(kSecondRelationRefusal));
  std::string dotted;
  std::string_view last;
  // Splits the name at its dots and unquotes each part. `start` is zero only for the first part,
  // so dots go between parts and not in front.
  for (size_t start = 0;;) {
    const size_t dot = word.find('.', start);
    last = unquote(word.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (start) dotted += '.';
    dotted += last;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // `public.orders` becomes `orders`, but `information_schema.tables` keeps its schema.
  const std::string collection =
      dotted.starts_with("information_schema.") ? dotted : std::string(last);
  require_kelmql_word("collection", collection);
  const std::string_view tail = trim(from_text.substr(word_end));

  Shape shape;
  // `*` leaves the Shape empty, which tells the reader of the Stmt to take the columns from the
  // rows.
  if (select_list != "*")
    for (std::string_view item : split_top_level(select_list)) read_select_item(trim(item), shape);

  const AliasSplit split = split_table_alias(tail);
  // A comma after the table's alias, or after the table itself, lists a
  // second relation too.
  if ((split.alias && contains(*split.alias, ",")) || trim(split.rest).starts_with(','))
    throw Refused(std::string(kSecondRelationRefusal));
  // Comes before the rewriters because they compare bare names: `GROUP BY o.region` has to match
  // the column recorded as `region`.
  std::string clause = strip_column_qualifiers(split.rest, collection, split.alias);
  clause = rewrite_as_of(std::move(clause));
  clause = rewrite_order_by(std::move(clause), shape);
  clause = rewrite_group_by(std::move(clause), shape);
  clause = rewrite_having(std::move(clause), shape);
  clause = sql_literals_to_kelmql(clause);

  // The aggregate is still pending only if no GROUP BY took it: `SELECT COUNT(*) FROM t WHERE a =
  // 1` becomes `FROM t COUNT WHERE a = 1`.
  std::string kelmql = fmt::format("FROM {}{}", collection, shape.agg_clause);
  if (!clause.empty()) {
    kelmql += ' ';
    kelmql += clause;
  }
  return Stmt{Stmt::Select{std::string(trim(kelmql)), std::move(shape.columns)}};
}

}  // namespace kelm::pgwire

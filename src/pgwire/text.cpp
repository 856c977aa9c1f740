/*
 * Scans SQL statement text without building a parse tree: it finds keywords, splits lists and
 * rewrites names and literals. Small helpers classify characters or return the position just past
 * a name or quoted run, and the larger functions step from one such position to the next. Views
 * handed back point into the caller's text, which must outlive them; rewrites return new strings.
 * An unclosed quote runs to the end of the text instead of failing, while a name that cannot be
 * passed on throws Refused. Qualifiers have to be stripped before literals are rewritten, because
 * the rewritten strings use double quotes and would then read as identifiers.
 */
#include "pgwire/text.h"

#include <fmt/format.h>

#include <charconv>

#include "common/quote.h"
#include "common/unicode.h"

namespace kelm::pgwire {

namespace {

inline bool ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}
inline bool ascii_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool ascii_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// Bytes from 0x80 up pass through unchanged, so folding never alters the length of a text or
// breaks a multi-byte character.
inline char upper_byte(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline bool white_space(char32_t cp) {
  return cp < 0x80 ? ascii_space(static_cast<unsigned char>(cp)) : unicode::is_white_space(cp);
}

// A byte that can be part of a word around a keyword. Bytes of multi-byte
// characters all count, so a keyword is never found inside a non-ASCII name.
inline bool word_byte(char c) {
  // Plain char may be signed, in which case the comparison with 0x80 would never hold; hence the
  // conversion first.
  const auto b = static_cast<unsigned char>(c);
  return ascii_letter(b) || ascii_digit(b) || b == '_' || b >= 0x80;
}

inline bool ident_start(char32_t cp) {
  return cp < 0x80 ? (ascii_letter(static_cast<unsigned char>(cp)) || cp == '_')
                   : unicode::is_alphabetic(cp);
}
inline bool ident_char(char32_t cp) {
  return cp < 0x80 ? (ascii_letter(static_cast<unsigned char>(cp)) ||
                      ascii_digit(static_cast<unsigned char>(cp)) || cp == '_')
                   : unicode::is_alphanumeric(cp);
}

// End of the quoted run that opens at `i` with `q` ('"' or '\''), closing
// quote included; the end of the text when it is never closed. A doubled
// quote closes the run; the caller's next step reopens it, which comes to
// the same bytes.
inline size_t quoted_end(std::string_view t, size_t i, char q) {
  const size_t e = t.find(q, i + 1);
  return e == std::string_view::npos ? t.size() : e + 1;
}

// End of the identifier that starts at `i`.
size_t ident_end(std::string_view t, size_t i) {
  while (i < t.size()) {
    size_t next = i;
    if (!ident_char(unicode::next_code_point_fast(t, next))) break;
    i = next;
  }
  return i;
}

// End of the double-quoted identifier that opens at `i`, closing quote
// included; a doubled quote inside belongs to the name. The end of the text
// when it is never closed.
size_t quoted_ident_end(std::string_view t, size_t i) {
  for (size_t e = i + 1;;) {
    e = t.find('"', e);
    if (e == std::string_view::npos) return t.size();
    if (e + 1 < t.size() && t[e + 1] == '"') {
      e += 2;
      continue;
    }
    return e + 1;
  }
}

// End of the name (double-quoted or plain) that starts at `i`; `i` itself
// when none does.
size_t name_end(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return quoted_ident_end(t, i);
  size_t next = i;
  if (!ident_start(unicode::next_code_point_fast(t, next))) return i;
  return ident_end(t, next);
}

// The name a plain or a closed double-quoted identifier spells; an unclosed
// one keeps its opening quote, so no word check accepts it.
std::string name_text(std::string_view word) {
  if (word.size() < 2 || word.front() != '"' || word.back() != '"') return std::string(word);
  std::string out;
  const std::string_view inner = word.substr(1, word.size() - 2);
  out.reserve(inner.size());
  // Each doubled quote gives one quote character: the inner text `a""b` becomes `a"b`.
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '"') ++i;  // the second half of a doubled quote
  }
  return out;
}

std::string_view ltrim(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    size_t next = i;
    if (!white_space(unicode::next_code_point_fast(t, next))) break;
    i = next;
  }
  return t.substr(i);
}

// Always returns at least one piece, because the text behind the last comma is pushed even when
// empty. A doubled quote leaves the quoted state and enters it again on the next byte, so commas
// after it are still seen as quoted.
std::vector<std::string_view> split_commas(std::string_view t, bool track_double_quotes) {
  std::vector<std::string_view> parts;
  bool lit = false;
  bool ident = false;
  long depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (lit) {
      if (c == '\'') lit = false;
    } else if (ident) {
      if (c == '"') ident = false;
    } else if (c == '\'') {
      lit = true;
    } else if (c == '"' && track_double_quotes) {
      ident = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(t.substr(start));
  return parts;
}

// Words that may directly follow a table name and so are not taken as a bare alias. A clause
// keyword absent from this list would be swallowed as the alias by split_table_alias.
constexpr std::string_view kClauseWords[] = {
    "ON",    "FOR",    "SET",    "JOIN",   "LEFT",   "FULL",     "WHERE",     "GROUP",
    "ORDER", "LIMIT",  "VALID",  "TRACE",  "UNION",  "RIGHT",    "INNER",     "CROSS",
    "USING", "OFFSET", "HAVING", "SEARCH", "EXCEPT", "TRAVERSE", "RETURNING", "INTERSECT"};

}  // namespace

namespace {

std::string clean(std::string_view s, bool drop_comments) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;  // a blank is owed before the next byte written outside quotes
  const size_t n = s.size();
  size_t i = 0;
  // Pays the owed blank just before real text. Nothing is written while the output is empty, and a
  // blank still owed at the end is never paid, which trims both ends.
  auto settle = [&] {
    if (blank && !out.empty()) out += ' ';
    blank = false;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      settle();
      const size_t end = quoted_end(s, i, c);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    // Comments are skipped in one jump, so an apostrophe inside one does not open a literal.
    // Without comment removal the same bytes are handled as ordinary text.
    if (drop_comments && c == '-' && i + 1 < n && s[i + 1] == '-') {
      const size_t nl = s.find('\n', i + 2);
      i = nl == std::string_view::npos ? n : nl + 1;
      blank = true;
      continue;
    }
    if (drop_comments && c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
      blank = true;
      continue;
    }
    size_t next = i;
    if (white_space(unicode::next_code_point_fast(s, next))) {
      blank = true;
    } else {
      settle();
      out.append(s.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

}  // namespace

std::string normalise(std::string_view sql) {
  return clean(sql, true);
}

std::string collapse_blanks(std::string_view text) {
  return clean(text, false);
}

std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix) {
  if (!starts_with_ci(text, prefix)) return std::nullopt;
  return ltrim(text.substr(prefix.size()));
}

// Matches `kw` byte for byte apart from case, so a keyword with a blank inside, such as `GROUP
// BY`, is found only where the text has that same single blank. An empty `kw` finds nothing.
std::optional<size_t> find_kw(std::string_view t, std::string_view kw) {
  const size_t n = t.size();
  const size_t k = kw.size();
  if (k == 0) return std::nullopt;
  const char first = upper_byte(kw[0]);
  bool lit = false;
  bool ident = false;
  long depth = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = t[i];
    if (lit) {
      if (c == '\'') lit = false;
      continue;
    }
    if (ident) {
      if (c == '"') ident = false;
      continue;
    }
    switch (c) {
      case '\'':
        lit = true;
        continue;
      case '"':
        ident = true;
        continue;
      case '(':
        ++depth;
        continue;
      case ')':
        --depth;
        continue;
      default:
        break;
    }
    // The cheap test of the first letter comes before the full comparison. Any depth other than
    // zero, negative included, counts as not top level.
    if (depth != 0 || upper_byte(c) != first) continue;
    // The rest is shorter than the keyword, and later positions leave even less, so the search can
    // stop.
    if (n - i < k) return std::nullopt;
    if (!equals_ci(t.substr(i, k), kw)) continue;
    // The neighbours on both sides must not be word bytes: `ON` is not found in `JSON` or `ONLY`,
    // but is found in `)ON(`.
    if (i > 0 && word_byte(t[i - 1])) continue;
    if (i + k < n && word_byte(t[i + k])) continue;
    return i;
  }
  return std::nullopt;
}

AliasSplit split_table_alias(std::string_view text) {
  const std::string_view t = ltrim(text);
  auto [word, rest] = split_first_word(t);
  if (equals_ci(word, "AS")) {
    auto [alias, after] = split_first_word(rest);
    // `AS OF` is not an alias; the whole text, `AS` included, goes back as the rest so the caller
    // still sees it. After an explicit `AS`, clause words are accepted as aliases.
    if (!alias.empty() && !equals_ci(alias, "OF")) return {std::string(unquote(alias)), after};
    return {std::nullopt, t};
  }
  // The comparison includes any quotes, so a double-quoted `"ON"` matches no clause word and can
  // still be an alias.
  for (std::string_view w : kClauseWords)
    if (equals_ci(word, w)) return {std::nullopt, t};
  if (!word.empty()) {
    size_t next = 0;
    const char32_t cp = unicode::next_code_point_fast(word, next);
    if (cp == '"' || ident_start(cp)) return {std::string(unquote(word)), rest};
  }
  return {std::nullopt, t};
}

std::string strip_column_qualifiers(std::string_view t, std::string_view collection,
                                    const std::optional<std::string>& alias) {
  const std::string_view coll_last = last_segment(collection);
  std::string out;
  out.reserve(t.size());
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '\'') {
      size_t end = quoted_end(t, i, '\'');
      while (end < n && t[end] == '\'') end = quoted_end(t, end, '\'');
      out.append(t.substr(i, end - i));
      i = end;
      continue;
    }
    if (ascii_digit(static_cast<unsigned char>(c))) {
      // A number (1.5, 1e5) is copied as it stands; its letters start nothing.
      size_t end = i + 1;
      while (end < n && word_byte(t[end])) ++end;
      out.append(t.substr(i, end - i));
      i = end;
      continue;
    }
    const size_t e1 = name_end(t, i);
    if (e1 == i) {
      size_t next = i;
      unicode::next_code_point_fast(t, next);
      out.append(t.substr(i, next - i));
      i = next;
      continue;
    }
    // Either part of `q.col` may be double-quoted; the column keeps its quotes.
    const size_t second = e1 + 1;
    // A name without a dot, or with a dot that no name follows, leaves e2 equal to second and is
    // copied as it stands.
    const size_t e2 = e1 < n && t[e1] == '.' ? name_end(t, second) : second;
    if (e2 <= second) {
      out.append(t.substr(i, e1 - i));
      i = e1;
      continue;
    }
    // Blanks before the parenthesis are allowed. This test has to precede the qualifier check,
    // which would otherwise refuse a function's schema name.
    const std::string_view behind = ltrim(t.substr(e2));
    if (!behind.empty() && behind.front() == '(') {  // a qualified function name
      out.append(t.substr(i, e2 - i));
      i = e2;
      continue;
    }
    // Comparing the spelled name rather than the raw text lets `"U".age` match alias `u`.
    const std::string qualifier = name_text(t.substr(i, e1 - i));
    if (!(alias && equals_ci(qualifier, *alias)) && !equals_ci(qualifier, coll_last) &&
        !equals_ci(qualifier, collection)) {
      throw Refused(fmt::format(
          "no table or alias named {} in this query — this statement reads {}{}, and a "
          "qualifier naming anything else would have to be answered from a relation that is "
          "not in its FROM clause",
          quote_debug(qualifier), quote_debug(coll_last),
          alias ? fmt::format(" (aliased {})", quote_debug(*alias)) : std::string()));
    }
    out.append(t.substr(second, e2 - second));
    i = e2;
  }
  return out;
}

// Copies bytes outside quotes unchanged, so operators and multi-byte characters pass through. The
// check for `"` comes first because a double quote in the output must only ever delimit a string:
// `"age" <> 'x'` becomes `age != "x"`.
std::string sql_literals_to_kelmql(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 8);
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '"') {
      // A double-quoted identifier names a field: the query takes the bare
      // name, never a string.
      const size_t end = quoted_ident_end(t, i);
      const std::string name = name_text(t.substr(i, end - i));
      require_kelmql_word("column", name);
      out += name;
      i = end;
      continue;
    }
    if (c == '<' && i + 1 < n && t[i + 1] == '>') {
      out += "!=";
      i += 2;
      continue;
    }
    if (c != '\'') {
      out += c;
      ++i;
      continue;
    }
    out += '"';
    ++i;
    for (;;) {
      // An unclosed literal still gets its closing quote, so the output never ends inside a
      // string.
      if (i >= n) {
        out += '"';
        break;
      }
      const char d = t[i];
      if (d == '\'') {
        if (i + 1 < n && t[i + 1] == '\'') {
          out += '\'';
          i += 2;
          continue;
        }
        out += '"';
        ++i;
        break;
      }
      // Both characters are special inside the target's strings, so `'a\b'` becomes `"a\\b"`.
      if (d == '"' || d == '\\') out += '\\';
      out += d;
      ++i;
    }
  }
  return out;
}

std::vector<std::string_view> split_top(std::string_view text) {
  std::vector<std::string_view> parts = split_commas(text, false);
  for (auto& p : parts) p = trim(p);
  // Calling back() is valid because split_commas never returns an empty list.
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

std::vector<std::string_view> split_top_level(std::string_view text) {
  return split_commas(text, true);
}

std::string_view trim(std::string_view text) {
  return unicode::trim(text);
}

// Strips quotes at the ends only and leaves doubled ones inside as they are: `"a""b"` gives
// `a""b`, where name_text gives `a"b`. A text of nothing but quotes gives an empty view.
std::string_view unquote(std::string_view text) {
  const size_t b = text.find_first_not_of('"');
  if (b == std::string_view::npos) return {};
  const size_t e = text.find_last_not_of('"');
  return text.substr(b, e - b + 1);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_byte(c);
  return out;
}

// Folds ASCII letters only, so accented letters that differ in case are unequal.
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper_byte(a[i]) != upper_byte(b[i])) return false;
  return true;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

// Both views lie in the caller's text; the first is empty when the text is blank.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text) {
  const std::string_view t = ltrim(text);
  size_t i = 0;
  while (i < t.size()) {
    size_t next = i;
    if (white_space(unicode::next_code_point_fast(t, next))) break;
    i = next;
  }
  return {t.substr(0, i), ltrim(t.substr(i))};
}

// `a.b.c` gives `c`, and a text ending in a dot gives an empty view.
std::string_view last_segment(std::string_view text) {
  const size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

void require_kelmql_word(std::string_view what, std::string_view name) {
  if (is_kelmql_word(name)) return;
  throw Refused(fmt::format(
      "{} name {} cannot be used in a query on this endpoint — only plain names (letters, "
      "digits, `_`, `.` and `:`, not beginning with a digit) are passed on to the query engine",
      what, quote_debug(name)));
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone `+` is refused as well.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
  uint64_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // All characters are digits by now, so what can still fail is the range: 18446744073709551615 is
  // accepted and 18446744073709551616 gives nothing.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace kelm::pgwire

// Statement text helpers of the PostgreSQL endpoint. Outside the SQL evaluator
// statements are examined as text: normalised, searched for top-level
// keywords, stripped of aliases and qualifiers, and their string literals
// rewritten for the query language. Every position is a byte position in the
// text that was searched. Pure functions; no state, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "query/kelmql_words.h"

namespace kelm::pgwire {

// A statement the translation will not take, with the message the client sees
// (SQLSTATE 0A000).
class Refused : public Error {
 public:
  explicit Refused(std::string message) : Error(std::move(message)) {}
};

// Drops comments outside literals and quoted identifiers (each becomes one
// blank) and collapses every run of white space outside them to one blank,
// trimming both ends. Literals and quoted identifiers keep every byte.
std::string normalise(std::string_view sql);
// The same without comment removal: white-space runs outside literals and
// quoted identifiers become one blank, and the text is trimmed.
std::string collapse_blanks(std::string_view text);

// The text behind `prefix` (ASCII case folded on both sides, no word
// boundary test) with its leading white space removed; nothing when the text
// does not begin with the prefix.
std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix);

// Byte position of the first top-level, whole-word, ASCII-case-insensitive
// occurrence of `kw` outside literals, quoted identifiers and parentheses.
// Every byte of a multi-byte character counts as a word byte.
std::optional<size_t> find_kw(std::string_view text, std::string_view kw);

struct AliasSplit {
  std::optional<std::string> alias;
  std::string_view rest;
};
// Splits a table alias (`AS x`, or a bare name that is no clause word) off the
// text behind a collection name.
AliasSplit split_table_alias(std::string_view text);

// Removes qualifiers that name the collection (its last dotted segment or its
// whole name) or its alias from column references, plain or double-quoted;
// qualified function names stay. Throws Refused for a qualifier naming
// anything else.
std::string strip_column_qualifiers(std::string_view text, std::string_view collection,
                                    const std::optional<std::string>& alias);

// Rewrites SQL string literals ('O''Brien') into query-language strings
// ("O'Brien", with \\ and \" escapes), double-quoted identifiers into the bare
// names they spell (Refused when one is no query-language word), and `<>`
// outside them into `!=`.
std::string sql_literals_to_kelmql(std::string_view text);

// Splits at commas outside parentheses and single-quoted literals; parts are
// trimmed; an empty part behind the last comma is dropped, so "a," gives one
// part, "a,,b" three, and a blank text none.
std::vector<std::string_view> split_top(std::string_view text);

// Splits at commas outside parentheses, single-quoted literals and
// double-quoted identifiers; pieces are not trimmed and every piece is kept
// (an empty text gives one empty piece).
std::vector<std::string_view> split_top_level(std::string_view text);

// ---- small shared pieces ----

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
// Removes every leading and trailing double-quote character.
std::string_view unquote(std::string_view text);
// ASCII upper case (other bytes unchanged), so positions stay the same.
std::string ascii_upper(std::string_view text);
bool equals_ci(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view text, std::string_view prefix);
// The first white-space-separated word of the trimmed text, and what follows
// it with leading white space removed.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text);
// The text behind the last '.' (all of it without one).
std::string_view last_segment(std::string_view text);
// True when the text reads back as exactly one name in the query language
// (letters, digits, `_`, `.` and `:`, not beginning with a digit), so it can
// be written into query text without changing what the query means.
using query::is_kelmql_word;
// The word check for a collection or column name that goes into query text;
// `what` is "collection" or "column".
void require_kelmql_word(std::string_view what, std::string_view name);
// Unsigned 64-bit decimal text, one leading '+' allowed.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace kelm::pgwire

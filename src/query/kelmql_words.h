// The query language's words: the keyword table and the one rule for what
// reads as a single word (a field, collection, relation or edge name, or a
// keyword). The query-language lexer splits text by this rule; the SQL side
// reads it to decide what it may write into query text, so the two never
// disagree about a name.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::query {

// The 33 keywords, upper case, in table order.
inline constexpr std::string_view kKelmqlKeywords[] = {
    "FROM",  "AS",   "OF",      "VALID",    "WHERE",   "AND",    "OR",    "ORDER", "BY",
    "ASC",   "DESC", "LIMIT",   "OFFSET",   "GROUP",   "HAVING", "COUNT", "SUM",   "AVG",
    "MIN",   "MAX",  "TRACE",   "TRAVERSE", "REVERSE", "SEARCH", "NOT",   "NULL",  "TRUE",
    "FALSE", "IN",   "BETWEEN", "LIKE",     "ILIKE",   "IS"};

// Whether a word may begin with the character. A word begins with a letter
// or `_` and goes on with letters, digits, `_`, `.` and `:`; outside ASCII,
// alphabetic characters count as letters and alphanumeric ones as letters or
// digits.
bool is_kelmql_word_start(char32_t c);

// The end of the word that begins at byte `pos` of `text`, or `pos` when no
// word begins there.
size_t kelmql_word_end(std::string_view text, size_t pos);

// Whether an upper-case word is one of the keywords.
bool is_kelmql_keyword(std::string_view upper);

// True when the whole text is exactly one word, so it reads back as one name
// (a keyword included: the grammar takes a keyword wherever a name stands).
bool is_kelmql_word(std::string_view text);

}  // namespace kelm::query

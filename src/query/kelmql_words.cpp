/*
 * Finds where a word ends by reading one start character and then extending over word characters,
 * code point by code point. The whole-text check is that same scan reaching the end of the text.
 */
#include "query/kelmql_words.h"

#include "common/unicode.h"

namespace kelm::query {

namespace {

inline bool ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool word_char(char32_t c) {
  if (c < 0x80)
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_';
  return unicode::is_alphanumeric(c);
}

}  // namespace

bool is_kelmql_word_start(char32_t c) {
  if (c < 0x80) return ascii_letter(c) || c == '_';
  return unicode::is_alphabetic(c);
}

size_t kelmql_word_end(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  size_t i = pos;
  if (!is_kelmql_word_start(unicode::next_code_point_fast(text, i))) return pos;
  while (i < text.size()) {
    // Reads through a copy of the offset, so `i` stays before the first character that is no word
    // character: "ab-c" from 0 gives 2.
    size_t j = i;
    if (!word_char(unicode::next_code_point_fast(text, j))) break;
    i = j;
  }
  return i;
}

bool is_kelmql_keyword(std::string_view upper) {
  for (std::string_view k : kKelmqlKeywords)
    if (k == upper) return true;
  return false;
}

bool is_kelmql_word(std::string_view text) {
  return !text.empty() && kelmql_word_end(text, 0) == text.size();
}

}  // namespace kelm::query

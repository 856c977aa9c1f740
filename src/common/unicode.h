// Unicode helpers on ICU: UTF-8 decoding, properties and full case mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::unicode {

// Decodes one code point at text[i], advancing i. An invalid sequence decodes
// as U+FFFD and advances past its maximal valid prefix (at least one byte), so
// a truncated multi-byte character yields one U+FFFD, a stray byte one each.
char32_t next_code_point(std::string_view text, size_t& i);
// The same with ASCII decoded inline, for loops over mostly-ASCII text.
inline char32_t next_code_point_fast(std::string_view text, size_t& i) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point(text, i);
}
std::u32string to_code_points(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view text);
// Lossy conversion: invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_white_space(char32_t cp);   // White_Space property
bool is_alphabetic(char32_t cp);    // Alphabetic property
bool is_numeric(char32_t cp);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t cp);  // alphabetic or numeric
bool is_printable(char32_t cp);     // for the quoted debug form
bool is_grapheme_extend(char32_t cp);

// Full case mapping with the root locale (ß -> SS).
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// Trims White_Space characters from both ends.
std::string_view trim(std::string_view text);

// Equal when only ASCII letter case differs (names, keywords, switch words);
// every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kelm::unicode

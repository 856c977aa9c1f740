/*
 * Converts between UTF-8 and code points, and builds validation, case mapping, trimming and
 * character classes on that. Forward decoding runs through decode(), which moves the index on by
 * at least one byte even over bad input, so the loops around it end. decode_last() finds a start
 * by stepping back, then has decode() confirm it. ASCII is mostly settled by plain comparisons,
 * with ICU consulted for characters beyond it. No state is kept between calls.
 */
#include "common/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kelm::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Decodes the code point at text[i]. On an invalid sequence returns U+FFFD,
// clears ok and advances over the longest prefix that could still have begun
// a valid character (the "maximal subpart"), never less than one byte.
char32_t decode(std::string_view text, size_t& i, bool& ok) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // The caller must keep i below text.size(), since this byte is read before any length test. ok
  // is only ever cleared here, so callers set it to true first.
  unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, or a lead no valid character uses, is consumed alone.
    ++i;
    ok = false;
    return kReplacement;
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= n) {
      // The text ended inside a character: a final E2 82 is consumed whole and gives one U+FFFD.
      i = j;
      ok = false;
      return kReplacement;
    }
    unsigned char b = s[j];
    bool fits = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
    if (!fits) {
      // The byte that did not fit stays unread because it may begin the next character: E2 41
      // gives U+FFFD, then 'A'.
      i = j;
      ok = false;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The code point that ends at text[end); nullopt-like U+FFFD with ok=false when
// the bytes before end do not form one valid character.
char32_t decode_last(std::string_view text, size_t end, size_t& start, bool& ok) {
  // Needs end to be at least 1.
  size_t b = end - 1;
  // A character has at most four bytes, so the search steps back three at most: with end 10 it
  // stops at index 6.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (b > limit && is_cont(static_cast<unsigned char>(text[b]))) --b;
  size_t i = b;
  char32_t cp = decode(text, i, ok);
  // A decode that stops short of end means stray bytes follow: for 'A' then 80 it ends at 1, not
  // 2.
  if (!ok || i != end) {
    ok = false;
    return kReplacement;
  }
  start = b;
  return cp;
}

std::string map_case(std::string_view text, bool upper) {
  if (all_ascii(text)) {
    std::string out(text);
    const char from = upper ? 'a' : 'A';
    const char to = upper ? 'A' : 'a';
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
  }
  // ICU turns invalid sequences into U+FFFD, so malformed text does not come back byte for byte.
  // The result may also differ in length.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

char32_t next_code_point(std::string_view text, size_t& i) {
  bool ok = true;
  return decode(text, i, ok);
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out.push_back(next_code_point(text, i));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits give 3, the low six 0x29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  bool ok = true;
  while (i < text.size() && ok) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    decode(text, i, ok);
  }
  return ok;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for a single bad one, so the output can outgrow
  // the input.
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    bool ok = true;
    char32_t cp = decode(bytes, i, ok);
    if (ok) {
      out.append(bytes.substr(start, i - start));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp);
}

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // Unlike the ASCII space, wider spaces such as U+00A0 count as unprintable.
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t cp) {
  if (cp < 0x300) return false;  // the first Grapheme_Extend character is U+0300
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

std::string to_upper(std::string_view text) {
  return map_case(text, true);
}

std::string to_lower(std::string_view text) {
  return map_case(text, false);
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t i = begin;
    bool ok = true;
    char32_t cp = decode(text, i, ok);
    // Malformed bytes stop the trimming and are kept.
    if (!ok || !is_white_space(cp)) break;
    begin = i;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = 0;
    bool ok = true;
    char32_t cp = decode_last(text, end, start, ok);
    // start is meaningful only when ok held. Keeping it at or above begin stops the length below
    // from wrapping.
    if (!ok || !is_white_space(cp) || start < begin) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes outside A to Z pass unchanged, so accented letters differing in case compare unequal.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kelm::unicode

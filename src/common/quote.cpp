/*
 * Renders text, characters and doubles in readable forms. The debug forms use backslash escapes
 * and share one routine for ASCII, told which delimiter to escape; the literal form instead
 * doubles single quotes and changes nothing else. The append functions add to the caller's string,
 * and the quote functions wrap them to return a new one.
 */
#include "common/quote.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/unicode.h"

namespace kelm {

namespace {

void append_code_escape(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

// An ASCII character inside a debug form whose delimiter is `quote`.
void append_ascii_debug(std::string& out, unsigned char b, char quote) {
  switch (b) {
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      // Only the surrounding delimiter is escaped: a single quote stays bare inside a
      // double-quoted string.
      if (b == static_cast<unsigned char>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
      } else if (b < 0x20 || b == 0x7F) {
        append_code_escape(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
  }
}

}  // namespace

void append_quote_debug(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      append_ascii_debug(out, b, '"');
      continue;
    }
    size_t start = i;
    char32_t cp = unicode::next_code_point(text, i);
    // Invalid bytes come back as U+FFFD; show them as that escape rather than
    // copying broken UTF-8 into a message.
    bool broken =
        cp == 0xFFFD && !(i - start == 3 && static_cast<unsigned char>(text[start]) == 0xEF);
    // A combining mark such as U+0301 is escaped because it would otherwise merge with the
    // character or quote before it.
    if (broken || unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
      append_code_escape(out, cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string float_debug(double d) {
  // NaN, infinities and zero are settled first, since the digit and exponent handling below needs
  // a finite, nonzero number.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-1.5e-05"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  double mag = std::fabs(d);
  // Outside 1e-4 up to but excluding 1e16 the exponent form is used, without plus sign or padding:
  // 1e16 and 1.5e-5.
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    // For 1500 the digits are 15 and int_len is 4, so two zeros and .0 follow; for 12.34 the
    // digits 1234 are split after the second.
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    // For 0.00015 exp is -4, so three zeros go before the digits 15.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

void append_char_debug(std::string& out, char32_t cp) {
  out.push_back('\'');
  if (cp < 0x80) {
    append_ascii_debug(out, static_cast<unsigned char>(cp), '\'');
  } else if (unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
    append_code_escape(out, cp);
  } else {
    unicode::append_utf8(out, cp);
  }
  out.push_back('\'');
}

std::string quote_debug(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can make the string grow further.
  out.reserve(text.size() + 2);
  append_quote_debug(out, text);
  return out;
}

std::string quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quote_literal(out, text);
  return out;
}

void append_quote_literal(std::string& out, std::string_view text) {
  out.push_back('\'');
  for (char c : text) {
    // Doubles the quote, so it's becomes 'it''s'; backslashes pass through unchanged.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

}  // namespace kelm

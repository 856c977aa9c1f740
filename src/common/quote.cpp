#include "common/quote.h"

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

}  // namespace

void append_quote_debug(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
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
          if (b < 0x20 || b == 0x7F) {
            append_code_escape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      continue;
    }
    size_t start = i;
    char32_t cp = unicode::next_code_point(text, i);
    // Invalid bytes come back as U+FFFD; show them as that escape rather than
    // copying broken UTF-8 into a message.
    bool broken =
        cp == 0xFFFD && !(i - start == 3 && static_cast<unsigned char>(text[start]) == 0xEF);
    if (broken || unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
      append_code_escape(out, cp);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quote_debug(out, text);
  return out;
}

}  // namespace kelm

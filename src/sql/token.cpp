/*
 * Renders a token as text for messages, choosing the layout by kind and quoting the text so that
 * quotes and special characters in it stay visible.
 */
#include "sql/token.h"

#include "common/quote.h"

namespace kelm::sqlselect {

std::string Tok::debug() const {
  std::string out;
  auto wrapped = [&](const char* name) {
    out = name;
    out += '(';
    append_quote_debug(out, text);
    out += ')';
  };
  switch (kind) {
    case Kind::Word:
      out = "Word { upper: ";
      append_quote_debug(out, upper);
      out += ", raw: ";
      append_quote_debug(out, text);
      out += " }";
      break;
    case Kind::Quoted:
      wrapped("Quoted");
      break;
    case Kind::Str:
      wrapped("Str");
      break;
    case Kind::Op:
      wrapped("Op");
      break;
    case Kind::Num:
      out = "Num(" + float_debug(num) + ")";
      break;
    case Kind::Punct:
      out = "Punct(";
      // Without the cast, a byte above 0x7F would be sign-extended to a negative value where char
      // is signed.
      append_char_debug(out, static_cast<unsigned char>(punct));
      out += ')';
      break;
    case Kind::Eof:
      out = "Eof";
      break;
  }
  return out;
}

}  // namespace kelm::sqlselect

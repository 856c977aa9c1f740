/*
 * Turns query text into tokens in a single left-to-right pass, and renders a token as the debug
 * text that parser messages embed. Each round of the main loop decodes one code point at pos,
 * tries the token forms in a fixed order and moves pos past what it consumed, which is what ends
 * the loop. A character that fits no form leaves no token behind. Words are compared with the
 * keyword list in upper case, but their written spelling is kept because a keyword may also stand
 * for a name.
 */
#include "kelmql/lexer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/quote.h"
#include "common/unicode.h"
#include "query/kelmql_words.h"

namespace kelm::kelmql {

std::string float_debug(double d) {
  return kelm::float_debug(d);
}

std::string Tok::debug() const {
  std::string out;
  switch (kind) {
    case Kind::Kw:
      out = "Kw(";
      append_quote_debug(out, text);
      out += ", ";
      append_quote_debug(out, raw);
      out += ')';
      break;
    case Kind::Ident:
      out = "Ident(";
      append_quote_debug(out, text);
      out += ')';
      break;
    case Kind::Str:
      out = "Str(";
      append_quote_debug(out, text);
      out += ')';
      break;
    case Kind::Num:
      out = "Num(" + float_debug(num) + ")";
      break;
    case Kind::Op:
      out = "Op(";
      append_quote_debug(out, text);
      out += ')';
      break;
    case Kind::Punct:
      // Only '(', ')' and ',' are ever made, none of which needs escaping.
      out = "Punct('" + text + "')";
      break;
    case Kind::Eof:
      out = "Eof";
      break;
  }
  return out;
}

namespace {

inline bool ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

inline bool white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::is_white_space(c);
}

// Leaves pos alone and reports the byte offset after the code point in `next`, so the caller can
// still take a longer token from pos.
inline char32_t peek(std::string_view text, size_t pos, size_t& next) {
  next = pos;
  return unicode::next_code_point_fast(text, next);
}

// Decimal text of ASCII digits and dots, with an optional leading '-'.
// Text that is not one number gives 0; a magnitude too large gives infinity.
double parse_number(std::string_view t) {
  double d = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::fixed);
  // Conversion stops at the first character it can't use, so "1.2.3" ends at the second dot and
  // counts as 0.
  if (res.ptr != t.data() + t.size()) return 0.0;
  // On a range error from_chars does not store a result in d, so the digits must tell overflow
  // from underflow.
  if (res.ec == std::errc::result_out_of_range) {
    bool neg = t.front() == '-';
    // Without an exponent, only a value of at least 1 can overflow; anything
    // else out of range is too small and rounds to zero.
    bool big = false;
    for (char c : t.substr(neg ? 1 : 0)) {
      if (c == '.') break;
      if (c != '0') {
        big = true;
        break;
      }
    }
    if (big) return neg ? -HUGE_VAL : HUGE_VAL;
    return neg ? -0.0 : 0.0;
  }
  if (res.ec != std::errc()) return 0.0;
  return d;
}

// Pure ASCII words skip the Unicode tables; one byte of 0x80 or more sends the whole word through
// unicode::to_upper.
std::string upper_word(std::string_view w) {
  bool ascii = true;
  for (char c : w)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (!ascii) return unicode::to_upper(w);
  std::string u(w);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

}  // namespace

std::vector<Tok> lex(std::string_view text) {
  std::vector<Tok> toks;
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    size_t next;
    char32_t c = peek(text, pos, next);
    if (white_space(c)) {
      pos = next;
      continue;
    }
    if (c == '"') {
      Tok t;
      t.kind = Tok::Kind::Str;
      size_t i = pos + 1;
      // Backslash and quote are ASCII, so walking bytes keeps every other
      // character intact.
      while (i < n && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < n && (text[i + 1] == '\\' || text[i + 1] == '"')) {
          t.text += text[i + 1];
          i += 2;
        } else {
          t.text += text[i];
          ++i;
        }
      }
      // Without a closing quote the string takes the rest of the text and still becomes a Str
      // token.
      pos = i < n ? i + 1 : n;
      toks.push_back(std::move(t));
      continue;
    }
    auto rest = text.substr(pos);
    // Longest match first: testing "<" before "<=" would split one operator into two tokens. A
    // lone '!' matches none of these.
    std::string_view op;
    if (rest.starts_with("!~*")) {
      op = rest.substr(0, 3);
    } else if (rest.size() >= 2) {
      auto two = rest.substr(0, 2);
      if (two == "!=" || two == ">=" || two == "<=" || two == "!~" || two == "~*") op = two;
    }
    if (op.empty() && (c == '<' || c == '=' || c == '>' || c == '~')) op = rest.substr(0, 1);
    if (!op.empty()) {
      Tok t;
      t.kind = Tok::Kind::Op;
      t.text = std::string(op);
      toks.push_back(std::move(t));
      pos += op.size();
      continue;
    }
    if (c == '(' || c == ')' || c == ',') {
      Tok t;
      t.kind = Tok::Kind::Punct;
      t.text = std::string(1, static_cast<char>(c));
      toks.push_back(std::move(t));
      pos = next;
      continue;
    }
    // A '-' belongs to a number only when a digit follows directly, so "5-3" lexes as 5 and then
    // -3. The scan takes every following digit and dot, leaving parse_number to judge the whole
    // run.
    if (ascii_digit(c) ||
        (c == '-' && pos + 1 < n && ascii_digit(static_cast<unsigned char>(text[pos + 1])))) {
      size_t i = pos + 1;
      while (i < n && (ascii_digit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
      Tok t;
      t.kind = Tok::Kind::Num;
      t.num = parse_number(text.substr(pos, i - pos));
      toks.push_back(std::move(t));
      pos = i;
      continue;
    }
    if (query::is_kelmql_word_start(c)) {
      size_t i = query::kelmql_word_end(text, pos);
      std::string_view word = text.substr(pos, i - pos);
      std::string upper = upper_word(word);
      Tok t;
      if (query::is_kelmql_keyword(upper)) {
        t.kind = Tok::Kind::Kw;
        t.text = std::move(upper);
        t.raw = std::string(word);
      } else {
        t.kind = Tok::Kind::Ident;
        t.text = std::string(word);
      }
      toks.push_back(std::move(t));
      pos = i;
      continue;
    }
    pos = next;  // anything else is skipped
  }
  return toks;
}

}  // namespace kelm::kelmql

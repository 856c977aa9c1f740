// The query-language lexer: query text to tokens. It never fails; every input
// becomes a token list and the parser reports what is wrong. Token debug texts
// (Kw("LIMIT", "limit"), Num(1e16), Punct(',') ...) appear in parser messages.
// Words and keywords follow query/kelmql_words.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::kelmql {

struct Tok {
  enum class Kind : uint8_t { Kw, Ident, Str, Num, Op, Punct, Eof };

  Kind kind = Kind::Eof;
  // Kw: the upper-case keyword. Ident, Str, Op: the text (a Str with quotes
  // removed and escapes resolved). Punct: the one character.
  std::string text;
  std::string raw;  // Kw: the word as written, used wherever a keyword stands for a name
  double num = 0;   // Num

  bool is_kw(std::string_view upper) const { return kind == Kind::Kw && text == upper; }
  bool is_punct(char c) const { return kind == Kind::Punct && text.size() == 1 && text[0] == c; }
  // Ident text or a keyword's raw text: the forms that may name things.
  bool is_name() const { return kind == Kind::Ident || kind == Kind::Kw; }
  const std::string& name() const { return kind == Kind::Kw ? raw : text; }

  // The debug text embedded in messages: Kw("LIMIT", "limit"), Ident("x"),
  // Str("a\"b"), Num(5.0), Op("<="), Punct(','), Eof.
  std::string debug() const;
};

// Lexes the whole text. The list holds no end token.
std::vector<Tok> lex(std::string_view text);

// The float layout of Num(...), kelm::float_debug: shortest round-trip digits, ".0" added to a
// whole number, exponent form ("1e16", "1.5e-5") from 1e16 up and below 1e-4;
// "inf", "-inf", "NaN".
std::string float_debug(double d);

}  // namespace kelm::kelmql

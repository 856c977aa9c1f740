// The SQL lexer: statement text to tokens. It knows no keywords (every word is
// a Word) and fails on the first malformed item with one message, such as
// "unterminated string literal" or "unexpected character '#' in SQL".
#pragma once

#include <string_view>
#include <vector>

#include "sql/token.h"

namespace kelm::sqlselect {

// Reads tokens one at a time, so a parser can stop early without lexing (and
// holding) the rest of a long statement.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; Eof at the end, again and again. Throws kelm::Error with
  // the lexer's message on malformed input.
  Tok next();
  // Lexes the rest, keeping nothing: throws what next() would throw.
  void check_rest();

 private:
  void skip_block_comment();
  Tok read_string(bool escapes);
  Tok read_quoted();
  Tok read_number();
  Tok read_word();
  Tok read_operator();

  std::string_view text_;
  size_t pos_ = 0;
};

// The whole token list, ending with exactly one Eof; throws kelm::Error.
std::vector<Tok> lex(std::string_view text);

}  // namespace kelm::sqlselect

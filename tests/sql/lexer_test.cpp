/*
 * Compares the debug texts of lexed tokens, joined by blanks, with strings written out by hand.
 * The helper turns a thrown kelm::Error into text starting with "error: ", so accepted and refused
 * inputs share one table. The other tests pin the debug format itself, on which that table rests,
 * and the closing Eof token that the helper leaves out of its result.
 */
#include "sql/lexer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/error.h"

namespace {

using kelm::sqlselect::lex;
using kelm::sqlselect::Tok;

// The token debug texts joined by blanks (without the final Eof), or
// "error: <message>".
std::string lexed(std::string_view text) {
  try {
    std::vector<Tok> toks = lex(text);
    // back() needs a non-empty vector, so lex has to return at least the Eof token, even for empty
    // text.
    EXPECT_EQ(toks.back().kind, Tok::Kind::Eof);
    std::string out;
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
      if (i) out += ' ';
      out += toks[i].debug();
      EXPECT_NE(toks[i].kind, Tok::Kind::Eof);
    }
    return out;
  } catch (const kelm::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Operators take the longest match from the left: "!~~*" splits into "!~" and "~*". An exponent
// needs digits, so "1e+" gives 1, the word e and "+". A run like "1.2.3" is read whole and then
// refused. A doubled quote is part of the string, which leaves 'it'' unterminated.
TEST(SqlLexer, Tokens) {
  // Outside raw strings C++ removes one layer of escapes first: "'a\\nb'" reaches the lexer with a
  // backslash and an n. The plain string keeps both characters, the E'' form makes them one
  // newline.
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\u00A0\u2003 -- only a comment", ""},
      {"/* a /* b */ c */ SELECT", R"(Word { upper: "SELECT", raw: "SELECT" })"},
      {"/**/x/*/**/*/y", R"(Word { upper: "X", raw: "x" } Word { upper: "Y", raw: "y" })"},
      {"select", R"(Word { upper: "SELECT", raw: "select" })"},
      {"x--comment\ny", R"(Word { upper: "X", raw: "x" } Word { upper: "Y", raw: "y" })"},
      {"straße", R"(Word { upper: "STRASSE", raw: "straße" })"},
      {"_a$1 é9", R"(Word { upper: "_A$1", raw: "_a$1" } Word { upper: "É9", raw: "é9" })"},
      {"'it''s'", R"(Str("it's"))"},
      {"'a\\nb'", R"(Str("a\\nb"))"},
      {"''", R"(Str(""))"},
      {"E'a\\nb'", R"(Str("a\nb"))"},
      {"e'\\q\\\\\\'x''y\\0\\t\\r'", R"(Str("q\\'x'y\0\t\r"))"},
      {"E'\\é'", R"(Str("é"))"},
      {"E", R"(Word { upper: "E", raw: "E" })"},
      {"\"\"", R"(Quoted(""))"},
      {"\"a\"\"b\"", R"(Quoted("a\"b"))"},
      {"\"Mixed Case\"", R"(Quoted("Mixed Case"))"},
      {"a<>b", R"(Word { upper: "A", raw: "a" } Op("<>") Word { upper: "B", raw: "b" })"},
      {"a!~*b", R"(Word { upper: "A", raw: "a" } Op("!~*") Word { upper: "B", raw: "b" })"},
      {"<=>", R"(Op("<=") Op(">"))"},
      {"||::!=!~~*", R"(Op("||") Op("::") Op("!=") Op("!~") Op("~*"))"},
      {"%*+-/<=>~", R"(Op("%") Op("*") Op("+") Op("-") Op("/") Op("<=") Op(">") Op("~"))"},
      {"(),.;[]",
       R"(Punct('(') Punct(')') Punct(',') Punct('.') Punct(';') Punct('[') Punct(']'))"},
      {"5", "Num(5.0)"},
      {"1e5", "Num(100000.0)"},
      {"1e", R"(Num(1.0) Word { upper: "E", raw: "e" })"},
      {"1e+", R"(Num(1.0) Word { upper: "E", raw: "e" } Op("+"))"},
      {"1.5E-5", "Num(1.5e-5)"},
      {"1e16", "Num(1e16)"},
      {"0.25 .5 1.", "Num(0.25) Num(0.5) Num(1.0)"},
      {"0.0001 0.00001", "Num(0.0001) Num(1e-5)"},
      {"1e999", "Num(inf)"},
      {"1e-999", "Num(0.0)"},
      {"123abc", R"(Num(123.0) Word { upper: "ABC", raw: "abc" })"},
      {"t.5", R"(Word { upper: "T", raw: "t" } Num(0.5))"},
      {"-1", R"(Op("-") Num(1.0))"},
      {"9223372036854775808", "Num(9.223372036854776e18)"},
      // failures
      {"1.2.3", R"(error: not a number: "1.2.3")"},
      {"1..2", R"(error: not a number: "1..2")"},
      {"'abc", "error: unterminated string literal"},
      {"'it''", "error: unterminated string literal"},
      {"E'abc", "error: unterminated E'' string literal"},
      {"E'abc\\", "error: unterminated E'' string literal"},
      {"E'abc\\'", "error: unterminated E'' string literal"},
      {"\"abc", "error: unterminated quoted identifier"},
      {"/* a /* b */", "error: unterminated /* comment"},
      {"a|b", "error: unexpected character '|' in SQL"},
      {"$1", "error: unexpected character '$' in SQL"},
      {"!", "error: unexpected character '!' in SQL"},
      {":", "error: unexpected character ':' in SQL"},
      {"#", "error: unexpected character '#' in SQL"},
      {"?", "error: unexpected character '?' in SQL"},
      {"\\", "error: unexpected character '\\\\' in SQL"},
      {"\x01", "error: unexpected character '\\u{1}' in SQL"},
      {"€", "error: unexpected character '€' in SQL"},
      // the first failure wins, wherever it is
      {"SELECT 'a' #", "error: unexpected character '#' in SQL"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexed(c.text), c.want) << c.text;
}

TEST(SqlLexer, DebugTexts) {
  EXPECT_EQ(Tok{}.debug(), "Eof");
  EXPECT_EQ(Tok::punctuation('\'').debug(), "Punct('\\'')");
  EXPECT_EQ(Tok::of(Tok::Kind::Str, "tab\there \"q\" \\").debug(), R"(Str("tab\there \"q\" \\"))");
  // The length is passed because the text holds a NUL, where a C string would end.
  EXPECT_EQ(Tok::of(Tok::Kind::Quoted, std::string("a\0b", 3)).debug(), R"(Quoted("a\0b"))");
  EXPECT_EQ(Tok::number(HUGE_VAL).debug(), "Num(inf)");
  EXPECT_EQ(Tok::number(0).debug(), "Num(0.0)");
  // 1e15 is still written out in full, while 1e16 in the table above switches to an exponent.
  EXPECT_EQ(Tok::number(1e15).debug(), "Num(1000000000000000.0)");
}

TEST(SqlLexer, EndsWithOneEof) {
  std::vector<Tok> toks = lex("a b");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[2].kind, Tok::Kind::Eof);
  EXPECT_EQ(lex("").size(), 1u);
}

}  // namespace

/*
 * Checks how the lexer cuts query text into tokens and how numbers look in debug form. The table
 * test compares a whole token list as one string through dump; the other tests call lex or
 * float_debug directly. Characters that fit no token, such as a lone minus sign or a semicolon,
 * are expected to vanish without an error. The last test ties the lexer to is_kelmql_word, so the
 * two rules for a name have to change together.
 */
#include "kelmql/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/kelmql_words.h"

using kelm::kelmql::float_debug;
using kelm::kelmql::lex;

namespace {

// The token list in debug form, joined by spaces.
std::string dump(std::string_view text) {
  std::string out;
  for (const auto& t : lex(text)) {
    if (!out.empty()) out += ' ';
    out += t.debug();
  }
  return out;
}

}  // namespace

// Spacing matters in these cases: a minus belongs to a number only when it touches the digits, so
// `x=-1` gives Num(-1.0) while `x - 1` loses the sign. Likewise `!~*` is one operator, but in `!~
// *` the star is dropped. A run such as 1.2.3 is taken whole and reads as 0.0.
TEST(Lexer, TokenSequences) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"", ""},
      {" \t\n\u00a0\u3000", ""},  // Unicode White_Space, not only ASCII
      {"x<=1", R"(Ident("x") Op("<=") Num(1.0))"},
      {"x=-1", R"(Ident("x") Op("=") Num(-1.0))"},
      {"x - 1", R"(Ident("x") Num(1.0))"},
      {"a<>b", R"(Ident("a") Op("<") Op(">") Ident("b"))"},
      {"a==b", R"(Ident("a") Op("=") Op("=") Ident("b"))"},
      {"!~*", R"(Op("!~*"))"},
      {"!~ *", R"(Op("!~"))"},
      {"! ~* != >= ~", R"(Op("~*") Op("!=") Op(">=") Op("~"))"},
      {"(a, b)", R"(Punct('(') Ident("a") Punct(',') Ident("b") Punct(')'))"},
      {R"("a\"b")", R"(Str("a\"b"))"},
      {R"("a\\")", R"(Str("a\\"))"},
      {R"("C:\temp")", R"(Str("C:\\temp"))"},
      {R"("a\)", R"(Str("a\\"))"},  // backslash standing last keeps itself
      {"\"open", R"(Str("open"))"},
      {"\"\"", R"(Str(""))"},
      {"\"tab\there\"", R"(Str("tab\there"))"},
      {"limit LiMiT limits", R"(Kw("LIMIT", "limit") Kw("LIMIT", "LiMiT") Ident("limits"))"},
      {"1.2.3 12. .5", "Num(0.0) Num(12.0) Num(5.0)"},
      {"007", "Num(7.0)"},
      {"_kelm.collections orders.eu a:b",
       R"(Ident("_kelm.collections") Ident("orders.eu") Ident("a:b"))"},
      {"name = 'Bob Smith'", R"(Ident("name") Op("=") Ident("Bob") Ident("Smith"))"},
      {"a;*[b]", R"(Ident("a") Ident("b"))"},
      {"x1 _y 9z", R"(Ident("x1") Ident("_y") Num(9.0) Ident("z"))"},
      {"caf\u00e9 \u00fcber\u00b2", "Ident(\"caf\u00e9\") Ident(\"\u00fcber\u00b2\")"},
      // Keywords are found through the full Unicode upper case.
      {"l\u0131m\u0131t \u017fum", "Kw(\"LIMIT\", \"l\u0131m\u0131t\") Kw(\"SUM\", \"\u017fum\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.text), c.want) << c.text;
}

TEST(Lexer, StringEscapesResolve) {
  // A backslash resolves only before a quote or another backslash, so the `\t` of `C:\temp` stays
  // two characters and does not become a tab.
  auto toks = lex(R"("a\"b" "x\\y" "C:\temp")");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0].text, "a\"b");
  EXPECT_EQ(toks[1].text, "x\\y");
  EXPECT_EQ(toks[2].text, "C:\\temp");
}

TEST(Lexer, HugeNumbersAreInfinite) {
  // 400 nines lie far above the largest double, about 1.8e308, and a 1 behind 400 zeros lies below
  // the smallest, so one end goes to infinity and the other to zero.
  std::string big(400, '9');
  auto toks = lex(big + " -" + big + " 0." + std::string(400, '0') + "1");
  ASSERT_EQ(toks.size(), 3u);
  EXPECT_EQ(toks[0].debug(), "Num(inf)");
  EXPECT_EQ(toks[1].debug(), "Num(-inf)");
  EXPECT_EQ(toks[2].debug(), "Num(0.0)");
}

TEST(Lexer, FloatDebugLayout) {
  struct Case {
    double d;
    std::string_view want;
  } cases[] = {
      {5, "5.0"},
      {-1, "-1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-5"},
      {0.00012, "0.00012"},
      {-2.5e-7, "-2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {120, "120.0"},
      {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_debug(c.d), c.want) << c.d;
}

TEST(Lexer, NeverFailsOnHostileInput) {
  std::string junk;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int i = 0; i < 256; ++i) junk += static_cast<char>(i);
  junk += "\xff\xfe\"\\";  // invalid UTF-8, then an unterminated string ending in a backslash
  auto toks = lex(junk);
  EXPECT_FALSE(toks.empty());
  // Brackets are plain tokens to the lexer, which sets no depth limit; the parser does that.
  std::string deep(100000, '(');
  EXPECT_EQ(lex(deep).size(), 100000u);
}

// What other front ends may write into query text as one name is exactly what
// the lexer reads back as one name token of the same text.
TEST(Lexer, OneWordRuleMatchesTheLexer) {
  const char* texts[] = {"users", "a.b",  "a:b",        "_x9",   "limit", "\xc3\xa9t\xc3\xa9",
                         "",      "1a",   "a b",        " a",    "a ",    "a\"b",
                         "a$b",   "-a",   "a(",         ".a",    ":a",    "a\x01",
                         "a\xff", "\xff", "\xc3\xa9-x", "WHERE", "x.",    "a..b"};
  for (std::string_view t : texts) {
    const auto toks = lex(t);
    // Comparing the text as well as the count is what rules out " a": it lexes to the single name
    // "a", which differs from the input.
    const bool one_name = toks.size() == 1 && toks[0].is_name() && toks[0].name() == t;
    EXPECT_EQ(kelm::query::is_kelmql_word(t), one_name) << t;
  }
}

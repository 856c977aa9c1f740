#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm {
namespace {

TEST(QuoteDebug, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    const char* quoted;
  };
  const Case cases[] = {
      {"_kelm.roots", R"("_kelm.roots")"},
      {"", R"("")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"a b", R"("a b")"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      // Combining marks (Grapheme_Extend) are shown as escapes.
      {"e\xcc\x81", R"("e\u{301}")"},
      {"\xe2\x80\x8d", R"("\u{200d}")"},  // zero width joiner
      // Separators other than the ASCII space, format, private-use and
      // unassigned characters.
      {"\xc2\xa0", R"("\u{a0}")"},
      {"\xe3\x80\x80", R"("\u{3000}")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
      {"\xe2\x80\x8b", R"("\u{200b}")"},
      {"\xee\x80\x80", R"("\u{e000}")"},
      {"\xcd\xb8", R"("\u{378}")"},
      {"\xc2\x85", R"("\u{85}")"},
      // Broken UTF-8 shows as the replacement character's escape; a real
      // U+FFFD is printable and copied.
      {"a\xff", R"("a\u{fffd}")"},
      {"\xe2\x80", R"("\u{fffd}")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote_debug(c.in), c.quoted);
  }
}

TEST(QuoteDebug, AppendsToExistingText) {
  std::string out = "collection ";
  append_quote_debug(out, "a/b");
  out += " x";
  EXPECT_EQ(out, R"(collection "a/b" x)");
}

}  // namespace
}  // namespace kelm

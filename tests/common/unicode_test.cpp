/*
 * Checks UTF-8 decoding and encoding, character properties, case mapping and trimming against
 * literal byte strings and code points. Strings outside ASCII are written as escaped bytes, which
 * pins down the exact encoding going in and coming out. The tests share no state, so each one can
 * run alone.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace kelm::unicode {
namespace {

TEST(Utf8, DecodingReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  // E2 82 is a proper start of a sequence and yields one replacement. ED allows only 80 to 9F
  // next, so in ED A0 80 each byte is replaced by itself.
  const Case cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", U"a\u00e9\u20ac\U0001F600"},
      {"\xe2\x82", U"\ufffd"},  // truncated: one replacement
      {"\xe2\x82x", U"\ufffdx"},
      {"\xc0\x80", U"\ufffd\ufffd"},                      // overlong lead, then a stray byte
      {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xff\xfe", U"\ufffd\ufffd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_code_points(c.in), c.out);
    // Validity is derived from the expected output, so a well-formed input that itself encodes
    // U+FFFD cannot go in this table.
    EXPECT_EQ(is_valid_utf8(c.in), c.out.find(U'\ufffd') == std::u32string::npos);
  }
  EXPECT_EQ(lossy_utf8("a\xe2\x82z\xff"), "a\xef\xbf\xbdz\xef\xbf\xbd");
  EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
}

TEST(Utf8, AppendRoundTrips) {
  // Both ends of each encoded length, from one byte (0 to 7F) to four (10000 to 10FFFF).
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append_utf8(s, cp);
    size_t i = 0;
    EXPECT_EQ(static_cast<uint32_t>(next_code_point(s, i)), static_cast<uint32_t>(cp));
    // The decoder advances i, so this shows that it consumed every byte appended.
    EXPECT_EQ(i, s.size());
  }
  std::string bad;
  append_utf8(bad, 0xD800);
  EXPECT_EQ(bad, "\xef\xbf\xbd");
}

TEST(Properties, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t cp : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u,
                      0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
  // U+180E, U+200B and U+FEFF are blank or invisible but lack the property.
  for (char32_t cp : {0x08u, 0x1Fu, 0x41u, 0x180Eu, 0x200Bu, 0xFEFFu}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Properties, AlphabeticAndNumeric) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'\u00e9'));
  EXPECT_TRUE(is_alphabetic(U'\u4e2d'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Nd
  EXPECT_TRUE(is_numeric(U'\u216b'));  // Nl
  EXPECT_TRUE(is_numeric(U'\u00bd'));  // No
  EXPECT_FALSE(is_numeric(U'x'));
  EXPECT_TRUE(is_alphanumeric(U'\u00bd'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(CaseMapping, FullMappingWithTheRootLocale) {
  // The literal is split because "\x9fe" would be read as a single hex escape.
  EXPECT_EQ(to_upper("stra\xc3\x9f"
                     "e"),
            "STRASSE");
  EXPECT_EQ(to_upper("abc-XYZ"), "ABC-XYZ");
  EXPECT_EQ(to_lower("ABC-xyz"), "abc-xyz");
  EXPECT_EQ(to_lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");  // final sigma
  EXPECT_EQ(to_lower("I"), "i");  // no Turkish dotless i in the root locale
  EXPECT_EQ(to_upper("\xc3\xa9"), "\xc3\x89");
}

TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The multi-byte cases are U+00A0, U+3000 and U+2028. An invalid byte stops the trimming and is
  // kept as it is, not replaced.
  const Case cases[] = {
      {" a b\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {" \t\xe2\x80\xa8 ", ""},
      {"x", "x"},
      {"", ""},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space stays
      {" x\xff ", "x\xff"},
      {"\xa0x", "\xa0x"},  // a lone continuation byte is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out);
}

}  // namespace
}  // namespace kelm::unicode

/*
 * Checks hex conversion in both directions, then the stricter 64-digit hash form, which takes
 * lowercase digits only.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace kelm::hex {
namespace {

TEST(Hex, EncodeDecode) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(encode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(encode(""), "");
  // General decoding accepts uppercase, while encoding writes lowercase, so a round trip may
  // change the letter case.
  EXPECT_EQ(decode("00ff10AB"), std::string("\x00\xff\x10\xab", 4));
  EXPECT_EQ(decode(""), std::string());
  EXPECT_EQ(decode("abc"), std::nullopt);
  EXPECT_EQ(decode("zz"), std::nullopt);
  EXPECT_EQ(decode("0g"), std::nullopt);
}

TEST(Hex, Hash64) {
  const std::string h = "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1";
  EXPECT_TRUE(is_hash64(h));
  EXPECT_FALSE(is_hash64(h.substr(1)));
  EXPECT_FALSE(is_hash64(h + "0"));
  std::string upper = h;
  upper[0] = 'B';
  EXPECT_FALSE(is_hash64(upper));
  EXPECT_FALSE(is_hash64(std::string(63, 'a') + "g"));
  ASSERT_TRUE(decode_hash64(h));
  EXPECT_EQ(encode_hash64(*decode_hash64(h)), h);
  EXPECT_EQ(decode_hash64(h.substr(1)), std::nullopt);
}

TEST(Hex, Hash64RefusesEveryByteButLowercaseDigits) {
  // The bytes either side of each digit range, at both halves of a byte.
  for (char c : {'/', ':', '`', 'g', '@', 'A', 'F', '\0', '\x80', '\xff'}) {
    // Positions 0 and 1 are the high and low digit of the first byte, and 63 is the low digit of
    // the last. Bytes from 0x80 up are negative where char is signed, so a digit lookup must not
    // index with them directly.
    for (size_t at : {size_t{0}, size_t{1}, size_t{63}}) {
      std::string text(64, '0');
      text[at] = c;
      EXPECT_FALSE(is_hash64(text)) << static_cast<int>(c) << " at " << at;
      EXPECT_EQ(decode_hash64(text), std::nullopt) << static_cast<int>(c) << " at " << at;
    }
  }
  EXPECT_EQ(encode_hash64(*decode_hash64("0123456789abcdef" + std::string(48, 'f'))),
            "0123456789abcdef" + std::string(48, 'f'));
}

}  // namespace
}  // namespace kelm::hex

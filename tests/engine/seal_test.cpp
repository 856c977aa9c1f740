/*
 * Checks key derivation, sealing and master key parsing through their results. A fixed master key
 * and a name give a data key, which then encrypts and decrypts short strings. Failures are
 * compared by message text, so rewording an error breaks these tests.
 */
#include "engine/seal.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"
#include "common/error.h"
#include "common/hex.h"
#include "support/files.h"

namespace kelm::store {
namespace {

using test::message_of;

// Bytes after the first stay zero, so two keys made here differ in one byte at most.
seal::MasterKey tmk(uint8_t first) {
  seal::MasterKey k{};
  k[0] = first;
  return k;
}

TEST(Dek, DerivedFromMasterKeyAndName) {
  // SHA-256 over the 32 key bytes followed directly by the name.
  std::string input(32, '\0');
  input += "db";
  EXPECT_EQ(Dek::from_tmk(tmk(0), "db").key, crypto::sha256(input));
  EXPECT_EQ(Dek::from_tmk(tmk(0), "db").key, Dek::from_tmk(tmk(0), "db").key);
  EXPECT_NE(Dek::from_tmk(tmk(0), "db").key, Dek::from_tmk(tmk(0), "dc").key);
  EXPECT_NE(Dek::from_tmk(tmk(0), "db").key, Dek::from_tmk(tmk(1), "db").key);
}

TEST(Seal, RoundTripAndFailures) {
  Dek k = Dek::from_tmk(tmk(0), "db");
  std::string body = R"({"id":"a"})";
  std::string a = encrypt(k, body), b = encrypt(k, body);
  // The 10-byte body becomes 38 bytes.
  EXPECT_EQ(a.size(), body.size() + 28);
  // The leading 12 bytes must differ between calls, even for the same key and body.
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));
  EXPECT_EQ(decrypt(k, a), body);
  EXPECT_EQ(decrypt(k, encrypt(k, "")), "");

  // Same master key, other name: the derived key differs, so the old ciphertext must not open.
  Dek renamed = Dek::from_tmk(tmk(0), "db2");
  EXPECT_EQ(message_of([&] { decrypt(renamed, a); }), "decrypt failed: Error");
  std::string flipped = a;
  flipped[14] ^= 1;
  EXPECT_EQ(message_of([&] { decrypt(k, flipped); }), "decrypt failed: Error");
  EXPECT_EQ(message_of([&] { decrypt(k, std::string(11, 'x')); }), "ciphertext too short");
  // From 12 bytes on, input passes the length check but is still shorter than the 28 bytes of
  // overhead.
  for (size_t n : {12, 20, 27}) {
    EXPECT_EQ(message_of([&] { decrypt(k, std::string(n, 'x')); }), "decrypt failed: Error") << n;
  }
}

TEST(MasterKey, ParseOrRefuse) {
  const std::string lower(64, 'a');
  auto key = seal::parse_master_key(lower);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 0xaa);
  auto upper =
      seal::parse_master_key("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(upper.has_value());
  // Digits 20 and 21 are "AA", which form byte 10.
  EXPECT_EQ((*upper)[10], 0xaa);
  EXPECT_FALSE(seal::parse_master_key("").has_value());

  // Set but malformed is an error, never "no key"; the secret is not echoed.
  const std::string secretish = std::string(63, 'b');
  // The last case is 64 bytes long, so a length check alone would accept it.
  for (const std::string& bad : {secretish, std::string(66, 'b'), std::string(64, 'g'),
                                 " " + std::string(64, 'b'), std::string(62, 'b') + "\xc3\xa9"}) {
    std::string msg = message_of([&] { seal::parse_master_key(bad); });
    EXPECT_NE(msg.find("64 hexadecimal digits"), std::string::npos) << bad;
    EXPECT_EQ(msg.find("bbbbbbbb"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace kelm::store

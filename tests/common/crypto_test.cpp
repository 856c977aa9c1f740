/*
 * Checks hashing, sealing, comparison and random filling against known digests, fixed ciphertexts
 * and exact error texts. Sealed strings go from aes256gcm_seal to aes256gcm_open, intact or
 * altered, and error_of turns a refusal into text that a test can compare. The tests share no
 * state; each builds the inputs it needs.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"
#include "common/hex.h"

namespace kelm::crypto {
namespace {

std::string hex32(const Digest32& d) {
  return hex::encode(d.data(), d.size());
}

std::array<uint8_t, 32> key_of(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return k;
}

// A successful open gives "<opened>", which matches none of the expected error texts, so a check
// fails if bad input is accepted.
std::string error_of(const std::array<uint8_t, 32>& key, std::string_view sealed) {
  try {
    aes256gcm_open(key, sealed);
  } catch (const Error& e) {
    return e.what();
  }
  return "<opened>";
}

// The BLAKE2b values are the first 32 bytes of the 64-byte BLAKE2b-512 digest, not BLAKE2b run
// with a 32-byte output length, which gives other bytes.
TEST(Hashes, KnownVectors) {
  EXPECT_EQ(hex32(blake2b512_32("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1");
  EXPECT_EQ(hex32(blake2b512_32("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419");
  EXPECT_EQ(hex32(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hashes, IncrementalMatchesOneShot) {
  Blake2b512 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish_32(), blake2b512_32("abc"));
}

TEST(Seal, RoundTripAndLayout) {
  const auto key = key_of(7);
  for (std::string body : {std::string(), std::string("{\"id\":\"a\"}"), std::string(5000, 'x')}) {
    std::string a = aes256gcm_seal(key, body);
    std::string b = aes256gcm_seal(key, body);
    // The 28 extra bytes are a 12-byte nonce in front and a 16-byte tag, so an empty body seals to
    // 28 bytes.
    EXPECT_EQ(a.size(), body.size() + 28);
    EXPECT_NE(a.substr(0, 12), b.substr(0, 12));  // a fresh nonce each time
    EXPECT_EQ(aes256gcm_open(key, a), body);
    EXPECT_EQ(aes256gcm_open(key, b), body);
  }
}

TEST(Seal, OpensKnownCiphertexts) {
  // AES-256-GCM, all-zero key and nonce, no additional data.
  const auto zero = key_of(0);
  std::string nonce(12, '\0');
  EXPECT_EQ(aes256gcm_open(zero, nonce + *hex::decode("530f8afbc74536b9a963b4f1c4cb738b")), "");
  EXPECT_EQ(aes256gcm_open(zero, nonce + *hex::decode("cea7403d4d606b6e074ec5d3baf39d18"
                                                      "d0d1c8a799996bf0265b98b5d48ab919")),
            std::string(16, '\0'));
}

TEST(Seal, FailuresReportTheFixedTexts) {
  const auto key = key_of(1);
  std::string sealed = aes256gcm_seal(key, "body");
  EXPECT_EQ(error_of(key_of(2), sealed), "decrypt failed: Error");
  std::string tampered = sealed;
  // "body" seals to 32 bytes with its ciphertext at 12 to 15, so this flips a ciphertext bit; the
  // next case flips one in the tag.
  tampered[14] ^= 1;
  EXPECT_EQ(error_of(key, tampered), "decrypt failed: Error");
  tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_EQ(error_of(key, tampered), "decrypt failed: Error");
  EXPECT_EQ(error_of(key, "{\"id\":\"plain body, never sealed\"}"), "decrypt failed: Error");
  // Below 12 bytes there is no whole nonce, which has its own text. From 12 to 27 bytes the tag
  // cannot fit, yet the general failure is reported.
  EXPECT_EQ(error_of(key, std::string(11, 'x')), "ciphertext too short");
  EXPECT_EQ(error_of(key, ""), "ciphertext too short");
  EXPECT_EQ(error_of(key, std::string(12, 'x')), "decrypt failed: Error");
  EXPECT_EQ(error_of(key, std::string(27, 'x')), "decrypt failed: Error");
}

TEST(ConstantTime, Equality) {
  EXPECT_TRUE(equal_ct("", ""));
  EXPECT_TRUE(equal_ct("Bearer t", "Bearer t"));
  EXPECT_FALSE(equal_ct("Bearer t", "Bearer u"));
  EXPECT_FALSE(equal_ct("Bearer t", "Bearer t "));
  EXPECT_FALSE(equal_ct("", "a"));
}

TEST(Random, FillsTheBuffer) {
  // Both buffers start as zeros, so a call that wrote nothing would leave them equal and fail the
  // check.
  std::array<uint8_t, 64> a{}, b{};
  random_bytes(a.data(), a.size());
  random_bytes(b.data(), b.size());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelm::crypto

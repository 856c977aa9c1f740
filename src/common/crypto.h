// Hashing, sealing and randomness, on OpenSSL 3.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::crypto {

using Digest32 = std::array<uint8_t, 32>;

// First 32 bytes of the BLAKE2b-512 digest (not BLAKE2b-256).
Digest32 blake2b512_32(std::string_view bytes);
// Incremental form of the same digest, for hashing concatenations without a copy.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  Digest32 finish_32();  // first 32 bytes of the 64-byte digest

 private:
  void* ctx_;
};

Digest32 sha256(std::string_view bytes);

// Fills buf from the operating system's random source; throws kelm::Error when it cannot.
void random_bytes(void* buf, size_t len);

// AES-256-GCM, 12-byte nonce, 16-byte tag, no additional data.
// seal returns nonce || ciphertext || tag. Failures throw kelm::Error with the
// texts the object store reports ("encrypt failed: Error", "ciphertext too short",
// "decrypt failed: Error").
std::string aes256gcm_seal(const std::array<uint8_t, 32>& key, std::string_view plain);
std::string aes256gcm_open(const std::array<uint8_t, 32>& key, std::string_view sealed);

// Constant-time equality.
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace kelm::crypto

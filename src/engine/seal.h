// Sealing at rest: a per-database data key derived from the daemon's master
// key, and AES-256-GCM sealing of stored objects (12-byte nonce || ciphertext
// || 16-byte tag, no additional data).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::seal {

using MasterKey = std::array<uint8_t, 32>;

// Parses the master key setting: 64 hexadecimal digits (either case) give the
// 32 key bytes; an empty text means no key is configured (nullopt). Anything
// else throws kelm::Error — a key that was meant to be set must never quietly
// turn into "store everything in the clear". The error does not echo the text.
std::optional<MasterKey> parse_master_key(std::string_view text);

}  // namespace kelm::seal

namespace kelm::store {

// A database's data key. A plain value, copied where needed.
struct Dek {
  std::array<uint8_t, 32> key{};

  // SHA-256 of the master key's 32 bytes followed by the database name's bytes.
  static Dek from_tmk(const seal::MasterKey& tmk, std::string_view name);
};

// Seals a node body: nonce || ciphertext || tag, 28 bytes longer than `body`.
// Throws kelm::Error ("encrypt failed: Error", or the random source's failure).
std::string encrypt(const Dek& dek, std::string_view body);

// Opens stored bytes. Throws "ciphertext too short" (< 12 bytes) or
// "decrypt failed: Error".
std::string decrypt(const Dek& dek, std::string_view stored);

}  // namespace kelm::store

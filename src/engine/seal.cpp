/*
 * Turns the configured key text into 32 bytes, mixes them with a database name into that
 * database's key, and seals or opens object bodies with it; no state is kept, so opening needs the
 * same master key and name as sealing.
 */
#include "engine/seal.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/error.h"
#include "common/hex.h"

namespace kelm::seal {

std::optional<MasterKey> parse_master_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Never echo the text: it is a secret, even when mistyped.
  auto malformed = [&] {
    return Error(fmt::format(
        "KELM_TMK is set but is not a master key: expected exactly 64 hexadecimal digits "
        "(32 bytes), got {} characters; refusing to store data unsealed",
        text.size()));
  };
  // Nothing is trimmed: 64 digits plus a trailing newline count as 65 characters and are refused.
  if (text.size() != 64) throw malformed();
  std::optional<std::string> bytes = hex::decode(text);
  if (!bytes || bytes->size() != 32) throw malformed();
  MasterKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace kelm::seal

namespace kelm::store {

Dek Dek::from_tmk(const seal::MasterKey& tmk, std::string_view name) {
  std::string input;
  input.reserve(tmk.size() + name.size());
  // The master key always fills the first 32 bytes, so the name needs no separator and different
  // names give different inputs.
  input.append(reinterpret_cast<const char*>(tmk.data()), tmk.size());
  input.append(name);
  Dek dek;
  dek.key = crypto::sha256(input);
  return dek;
}

std::string encrypt(const Dek& dek, std::string_view body) {
  if (body.size() > (uint64_t{1} << 36)) throw Error("encrypt failed: Error");
  return crypto::aes256gcm_seal(dek.key, body);
}

std::string decrypt(const Dek& dek, std::string_view stored) {
  // Covers the nonce alone; 12 to 27 bytes, too short to hold a tag as well, are left to
  // aes256gcm_open.
  if (stored.size() < 12) throw Error("ciphertext too short");
  return crypto::aes256gcm_open(dek.key, stored);
}

}  // namespace kelm::store

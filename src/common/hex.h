// Lowercase hexadecimal encoding and decoding.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::hex {

std::string encode(const void* data, size_t len);
inline std::string encode(std::string_view bytes) {
  return encode(bytes.data(), bytes.size());
}
// Accepts upper and lower case; nullopt for an odd length or a non-hex digit.
std::optional<std::string> decode(std::string_view text);
// True when text is exactly 64 characters of 0-9 / a-f (the object hash form).
bool is_hash64(std::string_view text);

// An object hash kept as its 32 bytes instead of 64 digits: half the memory
// and no heap block, for maps that hold one per stored object.
using Hash32 = std::array<uint8_t, 32>;
// The bytes of `text` when is_hash64(text); nullopt for anything else.
std::optional<Hash32> decode_hash64(std::string_view text);
// The 64 lowercase digits of `h`, written into `out`; returns a view of them.
std::string_view encode_hash64(const Hash32& h, std::array<char, 64>& out);
inline std::string encode_hash64(const Hash32& h) {
  std::array<char, 64> out;
  return std::string(encode_hash64(h, out));
}
// Map hasher: the bytes are a cryptographic digest, so any eight are spread.
struct Hash32Hash {
  size_t operator()(const Hash32& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

}  // namespace kelm::hex

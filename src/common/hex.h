// Lowercase hexadecimal encoding and decoding.
#pragma once

#include <cstdint>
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

}  // namespace kelm::hex

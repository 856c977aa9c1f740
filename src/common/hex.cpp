/*
 * Converts bytes to lowercase hex digits and back, in a general form for any length and a fixed
 * form for 32-byte hashes. The general decoder accepts either letter case and stops at the first
 * bad digit; the hash functions accept lowercase only and judge the text after reading all of it.
 */
#include "common/hex.h"

namespace kelm::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    // The high half comes first: byte 0xAF becomes 'a', then 'f'.
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

namespace {

// The value of each lowercase hex digit; -1 for any other byte.
constexpr auto kLowerValue = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int c = 0; c < 10; ++c) v['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) v['a' + c] = static_cast<int8_t>(10 + c);
  return v;
}();

}  // namespace

// Both read all 64 digits without a branch on each: hashes are checked on
// every object read, and nearly all of them are well formed.
bool is_hash64(std::string_view text) {
  if (text.size() != 64) return false;
  // Valid digits give 0 to 15 and anything else -1, whose sign bit survives every later OR. So
  // `bad` ends negative exactly when at least one character was wrong.
  int bad = 0;
  for (char c : text) bad |= kLowerValue[static_cast<unsigned char>(c)];
  return bad >= 0;
}

std::optional<Hash32> decode_hash64(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Hash32 out;
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kLowerValue[static_cast<unsigned char>(text[2 * i])];
    const int lo = kLowerValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    // After a bad digit this stores a meaningless byte, which the test behind the loop keeps from
    // being returned.
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  if (bad < 0) return std::nullopt;
  return out;
}

// The view points into `out`, so that array must outlive it.
std::string_view encode_hash64(const Hash32& h, std::array<char, 64>& out) {
  for (size_t i = 0; i < h.size(); ++i) {
    out[2 * i] = kDigits[h[i] >> 4];
    out[2 * i + 1] = kDigits[h[i] & 0x0f];
  }
  return std::string_view(out.data(), out.size());
}

}  // namespace kelm::hex

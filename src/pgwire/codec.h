// Picking frontend messages apart: big-endian fields, NUL-terminated texts
// and the start-up packet's parameters. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kelm::pgwire {

// Bounds of the lengths a peer may declare (each counts itself).
inline constexpr int32_t kStartupMin = 8;
inline constexpr int32_t kStartupMax = 1'048'576;
inline constexpr int32_t kPasswordMin = 4;
inline constexpr int32_t kPasswordMax = 65'536;
inline constexpr int32_t kMessageMin = 4;
inline constexpr int32_t kMessageMax = 67'108'864;

// Start-up codes.
inline constexpr int32_t kProtocol30 = 196608;
inline constexpr int32_t kCancelRequest = 80877102;
inline constexpr int32_t kSslRequest = 80877103;
inline constexpr int32_t kGssEncRequest = 80877104;

// What take_i16 and take_i32 throw when the body ends first.
struct Truncated {};
inline constexpr std::string_view kTruncated = "truncated message";

// A big-endian i32 at p (4 bytes must be there).
inline int32_t be_i32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                              (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}
inline int16_t be_i16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int16_t>((b[0] << 8) | b[1]);
}

// The next big-endian i16 / i32 of `body` at `pos`, advancing it. Throws
// Truncated, leaving `pos` alone, when fewer bytes remain.
int16_t take_i16(std::string_view body, size_t& pos);
int32_t take_i32(std::string_view body, size_t& pos);
// The text up to the next NUL (decoded with U+FFFD for invalid UTF-8); `pos`
// moves past the NUL. Without a NUL the text runs to the end. Never fails.
std::string take_cstr(std::string_view body, size_t& pos);

// The start-up packet's (name, value) pairs; a repeated name keeps its last value.
std::map<std::string, std::string> parse_startup_params(std::string_view body);

// A type byte in the debug form of a character: 'F', '\0', '\u{1b}'.
std::string debug_char(unsigned char c);

}  // namespace kelm::pgwire

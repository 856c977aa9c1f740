// The document reader and writer: any text either fails with a ParseError or
// parses to a value whose written form reads back to the same written form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n first:  %s\n second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// A lone number must read exactly as the C library reads it: doubles
// correctly rounded (glibc's strtod is), integers exact.
void check_number(std::string_view text, const kelm::json::value& v) {
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  std::string token(text.substr(b, e - b + 1));
  if (v.is_double()) {
    double want = std::strtod(token.c_str(), nullptr);
    double got = v.get_double();
    if (std::memcmp(&want, &got, sizeof got) != 0)
      broken("double misread", token, std::to_string(got));
  } else if (v.is_uint64()) {
    if (std::strtoull(token.c_str(), nullptr, 10) != v.get_uint64())
      broken("unsigned integer misread", token, std::to_string(v.get_uint64()));
  } else if (v.is_int64()) {
    if (std::strtoll(token.c_str(), nullptr, 10) != v.get_int64())
      broken("signed integer misread", token, std::to_string(v.get_int64()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::value v;
  try {
    v = json::parse(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  if (v.is_number()) check_number(text, v);
  // Whatever was read must be writable and read back unchanged: the written
  // form keeps number kinds apart (1 vs 1.0), so comparing texts is exact.
  std::string once = json::to_string(v);
  json::value again;
  try {
    again = json::parse(once);
  } catch (const json::ParseError& e) {
    broken("written form does not parse", once, e.what());
  }
  std::string twice = json::to_string(again);
  if (once != twice) broken("round trip changed the value", once, twice);
  return 0;
}

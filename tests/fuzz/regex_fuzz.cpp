// The regex subset: the input is a pattern and a subject separated by the
// first NUL byte (the subject is empty without one). Compiling either refuses
// with a text or gives a program whose search terminates. A pattern made of
// escaped literals must find exactly what a substring search finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "query/regex.h"

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm::query;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view pattern = in.substr(0, nul);
  std::string_view subject =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  RegexCompiled re = regex_compile(pattern);
  std::optional<std::string> refusal = regex_error(pattern);
  if (static_cast<bool>(re) == refusal.has_value()) {
    std::fprintf(stderr, "regex_compile and regex_error disagree\n");
    std::abort();
  }
  if (re) {
    (void)re.regex->search(subject);
    (void)regex_match(subject, pattern, true);
  } else if (re.error.empty()) {
    std::abort();
  }

  // The pattern's first bytes, every ASCII sign among them escaped, make a
  // literal pattern (letters and digits are literal bare, and escaped some
  // of them mean classes).
  std::string_view needle = pattern.substr(0, 16);
  if (valid_utf8(needle) && valid_utf8(subject)) {
    std::string literal;
    for (char c : needle) {
      unsigned char u = static_cast<unsigned char>(c);
      bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
      if (u < 0x80 && !alnum) literal += '\\';
      literal += c;
    }
    RegexCompiled lit = regex_compile(literal);
    if (!lit) {
      std::fprintf(stderr, "escaped literal refused: %s\n", lit.error.c_str());
      std::abort();
    }
    bool found = lit.regex->search(subject);
    if (found != (subject.find(needle) != std::string_view::npos)) {
      std::fprintf(stderr, "literal search disagrees with substring search\n");
      std::abort();
    }
  }
  return 0;
}

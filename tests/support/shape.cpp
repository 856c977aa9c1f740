/*
 * Walks text and shape with two cursors, giving up at the first byte that differs.
 */
#include "support/shape.h"

namespace kelm::test {

bool matches_shape(std::string_view text, std::string_view shape,
                   std::vector<std::string>* hashes) {
  size_t t = 0;
  for (size_t s = 0; s < shape.size();) {
    if (shape.compare(s, 2, "@H") == 0) {
      // t never passes text.size(), so this subtraction cannot wrap.
      if (text.size() - t < 64) return false;
      for (size_t i = 0; i < 64; ++i) {
        char c = text[t + i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
      }
      // Digits stay in hashes even if a later byte mismatches.
      if (hashes) hashes->emplace_back(text.substr(t, 64));
      t += 64;
      s += 2;
      continue;
    }
    if (t >= text.size() || text[t] != shape[s]) return false;
    ++t;
    ++s;
  }
  return t == text.size();
}

}  // namespace kelm::test

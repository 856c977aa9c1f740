/*
 * Fetches variables from getenv or from a map and turns them into text or an on/off answer. Both
 * helpers check for UTF-8 first, so malformed bytes read as off or unset.
 */
#include "common/environment.h"

#include <cstdlib>

#include "common/unicode.h"

namespace kelm {

std::optional<std::string> ProcessEnvironment::get(const char* name) const {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // A variable set to nothing gives an empty string, not nullopt. The copy stays valid whatever
  // later happens to the environment.
  return std::string(v);
}

std::optional<std::string> MapEnvironment::get(const char* name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

namespace {}  // namespace

bool switch_on(const std::optional<std::string>& raw, const SwitchSpelling& spelling) {
  if (!raw || !unicode::is_valid_utf8(*raw)) return false;
  std::string_view v = *raw;
  if (spelling.trim) v = unicode::trim(v);
  for (std::string_view word : spelling.on) {
    if (spelling.ignore_case ? unicode::ascii_iequals(v, word) : v == word) return true;
  }
  return false;
}

std::optional<std::string> text_var(const Environment& env, const char* name) {
  auto v = env.get(name);
  if (!v || !unicode::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace kelm

/*
 * Works out the engine's settings from the environment and the machine's memory. Every field
 * starts at its default, and a cache size that does not parse leaves that default in place.
 */
#include "engine/options.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/unicode.h"

namespace kelm::db {

size_t default_node_cache_bytes() {
  constexpr size_t kFloor = size_t{64} << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 when it cannot tell, which the casts below would turn into a huge size.
  if (pages <= 0 || page <= 0) return kFloor;
  // With 16 GiB this gives 512 MiB; with 1 GiB the share would be 32 MiB, so the floor wins.
  return std::max(kFloor, static_cast<size_t>(pages) * static_cast<size_t>(page) / 32);
}

Options read_options(const Environment& env) {
  static const SwitchSpelling kEngineSwitch{true, true, {"1", "on", "yes", "true"}};
  static const SwitchSpelling kSharedOpen{true, false, {"1"}};
  Options o;
  o.segments = switch_on(env.get("KELM_DAG_V3"), kEngineSwitch);
  o.fast_fsync = switch_on(env.get("KELM_FAST_FSYNC"), kEngineSwitch);
  o.shared_open = switch_on(env.get("KELM_SHARED_OPEN"), kSharedOpen);
  if (std::optional<std::string> mb = text_var(env, "KELM_NODE_CACHE_MB")) {
    std::string_view v = unicode::trim(*mb);
    size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops happily at the first non-digit, so the end check is what refuses "64MB".
    // The upper bound keeps the shift to bytes from overflowing.
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty() && n <= (SIZE_MAX >> 20)) {
      o.node_cache_bytes = n << 20;
    }
  }
  return o;
}

}  // namespace kelm::db

/*
 * Builds the start-up banner as one string: fixed artwork, then the settings between two rules.
 * The token and the master key are tested only for presence, so their values do not appear in the
 * text.
 */
#include "server/banner.h"

#include <fmt/format.h>

namespace kelm::server {

namespace {

// n must not be negative: the cast to size_t would turn it into a huge reservation. The size
// counts bytes, not characters, so 45 rule characters of three UTF-8 bytes each reserve 135.
std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string format_banner(const ServerConfig& config, std::string_view listen) {
  const std::string title_rule = repeat("\u2500", 45);
  const std::string rule = "  " + repeat("\u2500", 61);
  std::string out;
  out += "\n";
  out += "           \u25c6\n";
  out += fmt::format("          \u2571 \u2572               K E L M  \u00b7  DAG ENGINE  {}\n",
                     kVersion);
  out += fmt::format("         \u25c6   \u25c6              {}\n", title_rule);
  out +=
      "        \u2571 \u2572 \u2571 \u2572             content-addressed \u00b7 tamper-evident "
      "\u00b7 causal\n";
  out +=
      "       \u25c6   \u25c6   \u25c6            bi-temporal \u00b7 replay-protected \u00b7 "
      "encrypted\n";
  out += "      \u2571 \u2572 \u2571 \u2572 \u2571 \u2572\n";
  out += "     \u25c6   \u25c6   \u25c6   \u25c6\n";
  out += "    \u2571 \u2572 \u2571 \u2572 \u2571 \u2572 \u2571 \u2572\n";
  out += "\n";
  out += rule + "\n";
  // The address comes from the caller rather than from config.host and config.port, so it shows
  // whatever canonical form was passed in.
  out += fmt::format("  listen   http://{}\n", listen);
  out += fmt::format("  data     {}\n", config.data_dir);
  out += fmt::format("  enc      {}\n", config.master_key ? "AES-256-GCM" : "off");
  out +=
      fmt::format("  token    {}\n", config.token ? "on" : "off (set KELMD_TOKEN to require auth)");
  out += fmt::format("  memory   {}\n", config.memory
                                            ? "yes \u2014 all data lost on exit (KELMD_MEMORY=1)"
                                            : "no \u2014 durable DAG on disk");
  out += rule + "\n";
  return out;
}

}  // namespace kelm::server

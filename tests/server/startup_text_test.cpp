// The listen address parser and the banner.
#include <gtest/gtest.h>

#include "server/address.h"
#include "server/banner.h"
#include "server/server.h"

namespace kelm::server {
namespace {

// Each accepted text is parsed and formatted again, so the expected value is the canonical
// spelling, not the input: [0:0:0:0:0:0:0:1]:80 comes back as [::1]:80.
TEST(ListenAddress, Forms) {
  struct Case {
    std::string text;
    // Empty when the text must be refused.
    std::optional<std::string> canonical;
  };
  // Host names, unbracketed IPv6, a missing port, an octet with a leading zero and surrounding
  // space are refused. A scope must be numeric: %2 passes, %eth0 does not.
  const Case cases[] = {
      {"127.0.0.1:7070", "127.0.0.1:7070"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:7070", "[::1]:7070"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"localhost:7070", std::nullopt},
      {"::1:7070", std::nullopt},
      {":7070", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"1.2.3.4.5:80", std::nullopt},
      {"256.1.1.1:80", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[::1%eth0]:80", std::nullopt},
      {"[zz::1]:80", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ep = parse_socket_address(c.text);
    // ASSERT, because the body below dereferences canonical whenever parsing succeeded.
    ASSERT_EQ(ep.has_value(), c.canonical.has_value()) << c.text;
    if (ep) {
      EXPECT_EQ(format_socket_address(*ep), *c.canonical);
    }
  }
}

// Compared byte for byte, including the leading newline, the column padding and the final newline.
constexpr std::string_view kBanner =
    "\n"
    "           ◆\n"
    "          ╱ ╲               K E L M  ·  DAG ENGINE  6.1.0\n"
    "         ◆   ◆              ─────────────────────────────────────────────\n"
    "        ╱ ╲ ╱ ╲             content-addressed · tamper-evident · causal\n"
    "       ◆   ◆   ◆            bi-temporal · replay-protected · encrypted\n"
    "      ╱ ╲ ╱ ╲ ╱ ╲\n"
    "     ◆   ◆   ◆   ◆\n"
    "    ╱ ╲ ╱ ╲ ╱ ╲ ╱ ╲\n"
    "\n"
    "  ─────────────────────────────────────────────────────────────\n"
    "  listen   http://[::1]:0\n"
    "  data     ./d\n"
    "  enc      AES-256-GCM\n"
    "  token    off (set KELMD_TOKEN to require auth)\n"
    "  memory   yes — all data lost on exit (KELMD_MEMORY=1)\n"
    "  ─────────────────────────────────────────────────────────────\n";

// The two configurations set encryption, token and memory to opposite states, so both wordings of
// each line are covered.
TEST(Banner, Text) {
  ServerConfig c;
  c.data_dir = "./d";
  c.master_key = seal::MasterKey{};
  c.memory = true;
  EXPECT_EQ(format_banner(c, "[::1]:0"), kBanner);

  ServerConfig d;
  d.token = "t";
  std::string b = format_banner(d, "127.0.0.1:7070");
  // One search across three lines also fixes their order and that nothing stands between them.
  EXPECT_NE(b.find("\n  enc      off\n  token    on\n  memory   no — durable DAG on disk\n"),
            std::string::npos);
}

TEST(StartupError, CausesAreListed) {
  Error e("root cause");
  // Each context wraps the previous ones, so the last added is printed first and the root cause
  // last. Without context the "Caused by" block is left out.
  e.context("middle").context("outer");
  EXPECT_EQ(format_startup_error(e), "Error: outer\n\nCaused by:\n    middle\n    root cause\n");
  EXPECT_EQ(format_startup_error(Error("plain")), "Error: plain\n");
}

}  // namespace
}  // namespace kelm::server

// The command line and start-up failures of the real binary: output bytes and
// exit statuses.
#include <gtest/gtest.h>

#include <fstream>

#include "support/daemon.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

// Runs the daemon binary with chosen arguments and environment, then compares exit status, stdout
// and stderr. Status 2 marks a rejected command line, reported as "kelmd-v2: ", the message and
// this hint line; status 1 marks a failed start, reported as "Error: " without the hint.
constexpr std::string_view kTry = "Try 'kelmd-v2 --help' for usage.\n";

TEST(Cli, VersionAndHelp) {
  RunResult r = run_kelmd({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kelmd-v2 6.1.0\n");
  EXPECT_EQ(r.err, "");

  // Help wins over the bad port only because it comes first; the reverse order, tested below, is
  // an error.
  r = run_kelmd({"--help", "--port", "abc"});
  EXPECT_EQ(r.status, 0);
  // Counts bytes, so the dash in the title adds three, and changing the help text's length means
  // updating this number.
  EXPECT_EQ(r.out.size(), 1770u);
  EXPECT_EQ(r.out.rfind("kelmd-v2 \u2014 KELM v2/v3 DAG storage daemon\n\nUSAGE:\n", 0), 0u);
  EXPECT_EQ(r.err, "");
}

TEST(Cli, CommandLineErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Port 0 is within range for --port but not for --pg-port, and "00" is reported back as '0'.
  const Case cases[] = {
      {{"--port", "abc", "--help"}, "invalid --port 'abc': expected 0-65535"},
      {{"-p"}, "option '--port' requires a value"},
      {{"--pg-port", "00"}, "invalid --pg-port '0': expected 1-65535"},
      {{"./a", "./b"}, "unexpected extra argument './b'"},
      {{"--"}, "unknown option '--'"},
  };
  for (const auto& c : cases) {
    RunResult r = run_kelmd(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelmd-v2: " + c.message + "\n" + std::string(kTry));
  }
}

TEST(Cli, StartupFailuresExitWithOne) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the byte is written before the
  // daemon runs.
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    Env env;
    // Empty means the exact text is not compared, only the "Error: " prefix.
    std::string err;
    bool banner;
  };
  const Case cases[] = {
      {{"--memory", "-H", "localhost"}, {}, "Error: invalid socket address syntax\n", false},
      {{"--memory", "-H", "::1"}, {}, "Error: invalid socket address syntax\n", false},
      {{"--memory"}, {{"KELMD_HOST", ""}}, "Error: invalid socket address syntax\n", false},
      {{(dir / "file").string()}, {}, "Error: Not a directory (os error 20)\n", false},
      {{"--memory"}, {{"KELM_TMK", "abc"}}, "", false},
  };
  for (const auto& c : cases) {
    RunResult r = run_kelmd(c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("listen"), std::string::npos);
  }
}

TEST(Cli, PortInUsePrintsTheBannerThenFails) {
  // Has to keep running during the second start, since it holds the port.
  auto first = Daemon::start({"--memory"});
  RunResult r = run_kelmd({"--memory", "--port", std::to_string(first->port())});
  EXPECT_EQ(r.status, 1);
  // The banner is printed even though the bind fails, unlike the failures above, which stop before
  // any "listen" line.
  EXPECT_NE(r.out.find("  listen   http://127.0.0.1:" + std::to_string(first->port())),
            std::string::npos);
  EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(first->stop(), 0);
}

}  // namespace
}  // namespace kelm::test

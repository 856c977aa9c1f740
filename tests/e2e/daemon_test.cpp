// The daemon's life: banner, opening the data directory, signals, the final
// flush and a restart of a data directory with several databases.
#include "support/daemon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/http_client.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGoodbye = "  [kelmd] goodbye\n";

TEST(Daemon, BannerAndSigint) {
  TempDir dir;
  auto data = (dir / "a" / "b" / "data").string();
  auto d = Daemon::start({data});
  std::string out = d->out();
  std::string port = std::to_string(d->port());
  // The block is matched in one piece, so a line added, dropped or moved between "listen" and
  // "memory" fails. The output is read right after start with no waiting, which needs the banner
  // to be captured by then.
  EXPECT_NE(out.find("\n  listen   http://127.0.0.1:" + port + "\n  data     " + data +
                     "\n  enc      off\n  token    off (set KELMD_TOKEN to require auth)\n"
                     "  memory   no \u2014 durable DAG on disk\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_directory(data));  // created with its parents

  EXPECT_EQ(d->stop(SIGINT), 0);
  out = d->out();
  std::string tail = "  [kelmd] SIGINT  \u2014 flushing and exiting...\n" + std::string(kGoodbye);
  // For an output shorter than tail the subtraction below would wrap round and substr would throw,
  // hiding what went wrong.
  ASSERT_GE(out.size(), tail.size());
  // Comparing the very end, where the SIGTERM test only searches, shows that nothing follows the
  // goodbye.
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(Daemon, MemoryModeWithKeyAndSigterm) {
  TempDir dir;
  auto data = (dir / "never").string();
  // Setting KELM_TMK turns enc from "off" to AES-256-GCM and makes the health reply say encrypted,
  // even when nothing goes to disk.
  auto d = Daemon::start({"--memory", data}, {{"KELM_TMK", std::string(64, 'f')}});
  std::string out = d->out();
  EXPECT_NE(out.find("  data     " + data + "\n  enc      AES-256-GCM\n"), std::string::npos);
  EXPECT_NE(out.find("  memory   yes \u2014 all data lost on exit (KELMD_MEMORY=1)\n"),
            std::string::npos);
  auto h = http(d->port(), "GET", "/health");
  // The whole body is compared, so field order and the version string are fixed here too, and a
  // version change has to be made in this text as well.
  EXPECT_EQ(h.body,
            R"({"ok":true,"service":"kelmd","version":"6.1.0","engine":"dag","memory":true,)"
            R"("databases":[],"encrypted":true})");
  EXPECT_EQ(d->stop(SIGTERM), 0);
  out = d->out();
  EXPECT_NE(out.find("  [kelmd] SIGTERM \u2014 flushing and exiting...\n" + std::string(kGoodbye)),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data));
}

TEST(Daemon, Ipv6Listen) {
  auto d = Daemon::start({"--memory", "-H", "[::1]"});
  EXPECT_NE(d->out().find("  listen   http://[::1]:" + std::to_string(d->port()) + "\n"),
            std::string::npos);
  HttpClient c(d->port(), true);
  EXPECT_EQ(c.request("GET", "/health").status, 200);
  EXPECT_EQ(d->stop(), 0);
}

// The inner block ends the first Daemon before the second starts, so the two never hold the
// directory at once and the second has only the folders to go by.
TEST(Daemon, RestartOpensEveryDatabase) {
  TempDir dir;
  auto data = (dir / "data").string();
  Headers json{{"Content-Type", "application/json"}};
  {
    auto d = Daemon::start({data});
    for (std::string name : {"alpha", "beta", "with space"}) {
      HttpClient c(d->port());
      auto r = c.post_json("/v1/databases", "{\"name\":\"" + name + "\"}");
      EXPECT_EQ(r.status, 201) << r.body;
    }
    EXPECT_EQ(d->stop(), 0);
  }
  // Things in the data directory that are not database folders are left out.
  std::ofstream(dir / "data" / "notes.txt") << "x";
  fs::create_directories(dir / "outside");
  // The link points to a real directory, so a scan that followed links would take it for a
  // database.
  fs::create_directory_symlink(dir / "outside", dir / "data" / "link");

  auto d = Daemon::start({data});
  std::string out = d->out();
  for (std::string name : {"alpha", "beta", "with space"}) {
    EXPECT_NE(out.find("  [kelmd] opened database \"" + name + "\"\n"), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("link"), std::string::npos);
  EXPECT_EQ(out.find("notes"), std::string::npos);
  auto r = http(d->port(), "GET", "/v1/databases/alpha");
  EXPECT_EQ(r.status, 200);
  // Neither creating a database nor reopening it takes a sequence number: seq is still 0 and head
  // is empty.
  EXPECT_EQ(r.body, R"({"name":"alpha","seq":0,"head":"","collections":[]})");
  EXPECT_EQ(d->stop(), 0);
}

TEST(Daemon, FolderThatFailsToOpenIsSkipped) {
  TempDir dir;
  auto data = dir / "data";
  // An empty folder is enough: "good" opens as a database with nothing in it.
  fs::create_directories(data / "good");
  // An objects entry that is a file makes the opening fail.
  fs::create_directories(data / "bad");
  std::ofstream(data / "bad" / "objects") << "x";
  auto d = Daemon::start({data.string()});
  std::string out = d->out();
  EXPECT_NE(out.find("  [kelmd] opened database \"good\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  [kelmd] ERROR opening \"bad\": "), std::string::npos) << out;
  auto h = http(d->port(), "GET", "/health");
  // The bracket right after "good" rules out "bad": the failed folder is reported at startup but
  // not listed.
  EXPECT_NE(h.body.find(R"("databases":["good"])"), std::string::npos) << h.body;
  EXPECT_EQ(d->stop(), 0);
}

TEST(Daemon, PgPortSetting) {
  {
    auto d = Daemon::start({"--memory"}, {{"KELMD_PG_PORT", "abc"}});
    EXPECT_TRUE(d->wait_err("  [pgwire] ignoring KELMD_PG_PORT=\"abc\" \u2014 not a valid port\n"));
    EXPECT_EQ(d->stop(), 0);
  }
  {
    uint16_t pg = free_port();
    auto d = Daemon::start({"--memory", "--pg-port", std::to_string(pg)});
    // This line is waited for, as it may come after start has returned.
    EXPECT_TRUE(d->wait_out("  pgwire   postgres endpoint on 127.0.0.1:" + std::to_string(pg) +
                            " \u2014 psql / DBeaver / psycopg (SELECT + INSERT/UPDATE/DELETE)\n"));
    EXPECT_EQ(http(d->port(), "GET", "/health").status, 200);
    EXPECT_EQ(d->stop(), 0);
  }
  {
    uint16_t pg = free_port();
    // Spaces around the port and an upper-case TRUE must both be accepted, or the read-only line
    // below would not appear.
    auto d = Daemon::start({"--memory"}, {{"KELMD_PG_PORT", " " + std::to_string(pg) + " "},
                                          {"KELMD_PG_READ_ONLY", "TRUE"}});
    EXPECT_TRUE(d->wait_out("(SELECT only \u2014 read-only mode)\n"));
    EXPECT_EQ(d->stop(), 0);
  }
}

}  // namespace
}  // namespace kelm::test

// The PostgreSQL endpoint of the real daemon: psql with and without a token,
// and raw sockets that misbehave while other clients keep being served.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/clients.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/pg_raw.h"

namespace kelm::test {
namespace {

using namespace std::string_literals;

RunResult psql(uint16_t port, const std::string& command, const Env& env = {}) {
  EXPECT_EQ(check_installed(kPsqlBin), "");
  return run_binary(kPsqlBin,
                    {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "kelm", "-d", "kelm",
                     "-X", "-A", "-t", "-w", "-c", command},
                    env);
}

class PgEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = free_port();
    daemon_ = Daemon::start({"--memory", "--pg-port", std::to_string(pg_)}).release();
    ASSERT_TRUE(daemon_->wait_out("postgres endpoint on"));
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(daemon_->stop(), 0);
    // No misbehaving client of this suite is worth a line on standard error.
    EXPECT_EQ(daemon_->err().find("[pgwire]"), std::string::npos) << daemon_->err();
    delete daemon_;
  }
  static inline Daemon* daemon_ = nullptr;
  static inline uint16_t pg_ = 0;

  // A fresh client that runs SELECT 1 to the end.
  static bool still_serves() {
    Raw c(pg_);
    c.send(startup_packet());
    c.read_until(kReady);
    c.send(query("SELECT 1"));
    std::string got = c.read_until(kReady);
    return got.find("SELECT 1") != std::string::npos;
  }
};

TEST_F(PgEndpoint, PsqlWithoutToken) {
  RunResult r = psql(pg_, "\\echo :SERVER_VERSION_NAME");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "15.0\n");
  r = psql(pg_, "SELECT 1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
}

TEST_F(PgEndpoint, MisbehavingClientsEndOnlyTheirOwnConnection) {
  {
    // Half-open start-up: a length and nothing more.
    Raw half(pg_);
    half.send(be32(100));
    // A start-up length beyond its bound closes at once, silently.
    Raw big(pg_);
    big.send(be32(1'048'577) + be32(196608));
    EXPECT_EQ(big.read_to_end(), "");
    // A message length beyond its bound after start-up.
    Raw over(pg_);
    over.send(startup_packet());
    over.read_until(kReady);
    over.send("Q" + be32(67'108'865));
    EXPECT_EQ(over.read_to_end(), "");
    // A message that claims the largest length and sends little of it.
    Raw claim(pg_);
    claim.send(startup_packet());
    claim.read_until(kReady);
    claim.send("Q" + be32(67'108'864) + "SELECT");
    // Garbage after start-up.
    Raw junk(pg_);
    junk.send(startup_packet());
    junk.read_until(kReady);
    junk.send("\x01\x02\x03\x04\x05\x06\x07\x08garbage\xff\xff\xff\xff"s);
    EXPECT_TRUE(still_serves());
  }
  EXPECT_TRUE(still_serves());
}

TEST_F(PgEndpoint, ManyIdleConnections) {
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Raw>(pg_));
    if (i % 2 == 0) idle.back()->send(startup_packet());
    if (i % 4 == 1) idle.back()->send("Q" + be32(67'108'864));
  }
  EXPECT_TRUE(still_serves());
  EXPECT_EQ(http(daemon_->port(), "GET", "/health").status, 200);
}

TEST(PgEndpointToken, PsqlWithPassword) {
  uint16_t pg = free_port();
  auto d = Daemon::start({"--memory", "--token", "s3cret", "--pg-port", std::to_string(pg)});
  ASSERT_TRUE(d->wait_out("postgres endpoint on"));
  RunResult ok = psql(pg, "\\echo :SERVER_VERSION_NAME", {{"PGPASSWORD", "s3cret"}});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "15.0\n");
  RunResult bad = psql(pg, "SELECT 1", {{"PGPASSWORD", "S3CRET"}});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("password authentication failed"), std::string::npos) << bad.err;
  RunResult none = psql(pg, "SELECT 1");
  EXPECT_NE(none.status, 0);
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
}  // namespace kelm::test

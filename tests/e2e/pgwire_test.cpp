// The PostgreSQL endpoint of the real daemon: psql with and without a token,
// and raw sockets that misbehave while other clients keep being served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/http_client.h"

namespace kelm::test {
namespace {

using namespace std::string_literals;

RunResult psql(uint16_t port, const std::string& command, const Env& env = {}) {
  return run_binary("/usr/bin/psql",
                    {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "kelm", "-d", "kelm",
                     "-X", "-A", "-t", "-w", "-c", command},
                    env);
}

std::string be32(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// A blocking loopback socket with a receive timeout.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  bool ok() const { return ok_; }
  void send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      b.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the peer closes (or the timeout).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `suffix` ends what has arrived.
  std::string read_until(std::string_view suffix) {
    std::string out;
    char buf[4096];
    while (!out.ends_with(suffix)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string startup_packet() {
  std::string body = "user\0kelm\0\0"s;
  return be32(static_cast<uint32_t>(8 + body.size())) + be32(196608) + body;
}

std::string query(std::string_view sql) {
  return "Q" + be32(static_cast<uint32_t>(4 + sql.size() + 1)) + std::string(sql) + '\0';
}

const std::string kReady = "Z\0\0\0\x05I"s;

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

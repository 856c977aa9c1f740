// Input that stops half-way on the PostgreSQL endpoint of the real daemon: a
// start-up, a password or a message that does not arrive whole in its time
// closes its connection; the unfinished input of all connections together
// stays within its bound, in the daemon's memory too; a connection that idles
// between messages is left alone, and other clients are served throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/pg_raw.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kPasswordRequest = "R\0\0\0\x08\0\0\0\x03"s;

// The daemon's resident memory in bytes.
size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class PgInputLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
  }

  // A daemon with a token, in memory, with these input limits.
  void start(Env env) {
    pg_ = free_port();
    env.emplace_back("KELMD_TOKEN", "s3cret");
    // Freed memory must not wait in the address sanitizer's quarantine (256
    // MB by default), which would hide what the daemon itself holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS",
                     (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=4");
    daemon_ = Daemon::start({"--memory", "--pg-port", std::to_string(pg_)}, env);
    ASSERT_TRUE(daemon_->wait_out("postgres endpoint on"));
  }

  // A connection past its greeting.
  std::unique_ptr<Raw> session() {
    auto s = std::make_unique<Raw>(pg_, 60);
    s->send(startup_packet());
    EXPECT_EQ(s->read_until(kPasswordRequest), kPasswordRequest);
    s->send(frame('p', "s3cret\0"s));
    EXPECT_TRUE(s->read_until(kReady).ends_with(kReady));
    return s;
  }
  static std::string run(Raw& s, std::string_view bytes) {
    s.send(bytes);
    return summary(s.read_until(kReady));
  }
  bool still_serves() {
    auto s = session();
    return run(*s, query("SELECT 1")) == "TDCZ";
  }

  std::unique_ptr<Daemon> daemon_;
  uint16_t pg_ = 0;
};

TEST_F(PgInputLimits, HalfSentInputIsClosedInItsTime) {
  start({{"KELMD_PG_STARTUP_TIMEOUT", "1"}, {"KELMD_PG_MESSAGE_TIMEOUT", "1"}});
  const std::string packet = startup_packet();
  const std::string select = query("SELECT 1");
  struct {
    const char* what;
    bool logged_in;  // the bytes follow a whole login
    std::string bytes;
    std::string answer;  // before the connection closes
  } cases[] = {
      {"half a start-up packet", false, packet.substr(0, packet.size() / 2), ""},
      {"a start-up length alone", false, packet.substr(0, 4), ""},
      {"no password", false, packet, "R"},
      {"half a password", false, packet + "p" + be32(11) + "s3c", "R"},
      {"half a query", true, select.substr(0, select.size() - 3), "E08P01"},
      {"a type byte alone", true, "Q", "E08P01"},
      {"whole messages, then half a query", true, select + select + select.substr(0, 7),
       "TDCZTDCZE08P01"},
  };
  for (const auto& c : cases) {
    auto s = c.logged_in ? session() : std::make_unique<Raw>(pg_, 60);
    s->send(c.bytes);
    EXPECT_EQ(summary(s->read_to_end()), c.answer) << c.what;
    EXPECT_TRUE(s->peer_closed()) << c.what;
  }
  EXPECT_TRUE(still_serves());
  EXPECT_TRUE(daemon_->wait_err("[pgwire] connection closed: start-up not complete within 1 s"));
  EXPECT_TRUE(
      daemon_->wait_err("[pgwire] connection closed: a message did not arrive whole within 1 s"));
}

// The limits are on each message, not on a connection: one that idles
// between messages, or sends a stream of messages that each break off
// mid-way in a read, stays open longer than either limit.
TEST_F(PgInputLimits, ConnectionsThatIdleOrKeepSendingStayOpen) {
  start({{"KELMD_PG_STARTUP_TIMEOUT", "2"}, {"KELMD_PG_MESSAGE_TIMEOUT", "2"}});
  auto fresh = session();
  auto used = session();
  EXPECT_EQ(run(*used, query("SELECT 1")), "TDCZ");

  auto streaming = session();
  const std::string select = query("SELECT 1");
  std::string answers;
  streaming->send(select.substr(0, 5));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(400ms);
    streaming->send(select.substr(5) + select.substr(0, 5));
    answers += summary(streaming->read_until(kReady));
  }
  EXPECT_EQ(answers, "TDCZTDCZTDCZTDCZTDCZTDCZTDCZTDCZ");
  EXPECT_EQ(run(*streaming, select.substr(5)), "TDCZ");

  EXPECT_FALSE(fresh->readable(0));
  EXPECT_EQ(run(*fresh, query("SELECT 1")), "TDCZ");
  EXPECT_EQ(run(*used, query("SELECT 1")), "TDCZ");
  EXPECT_EQ(daemon_->err().find("connection closed"), std::string::npos) << daemon_->err();
}

// Many clients each send part of a large message (or of a large start-up
// packet, before any password) and stop. Together they send several times
// the bound: those that would pass it are closed, the daemon's memory stays
// near the bound, and other clients go on being served.
TEST_F(PgInputLimits, UnfinishedInputOfAllConnectionsIsBounded) {
  constexpr size_t kBound = size_t{64} << 20;
  struct {
    const char* what;
    bool logged_in;
    size_t clients;
    std::string bytes;   // what each sends before it stops
    std::string answer;  // to those closed for passing the bound
  } cases[] = {
      {"queries", true, 48, "Q"s + be32(67'108'864) + std::string(8 << 20, ' '), "E53200"},
      {"start-up packets", false, 400, be32(1'048'576) + be32(196608) + std::string(1'000'000, 'x'),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A daemon of its own for each, so that what one case leaves to be freed
    // does not hide what the next holds.
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    start({{"KELMD_PG_INPUT_MEMORY", "64"},
           {"KELMD_PG_STARTUP_TIMEOUT", "300"},
           {"KELMD_PG_MESSAGE_TIMEOUT", "300"}});
    const size_t before = resident_bytes(daemon_->pid());
    std::vector<std::unique_ptr<Raw>> clients;
    for (size_t i = 0; i < c.clients; ++i) {
      clients.push_back(c.logged_in ? session() : std::make_unique<Raw>(pg_, 60));
      clients.back()->send(c.bytes);
    }
    // At most this many can hold all they sent; the others are closed.
    const size_t holders = kBound / c.bytes.size();
    std::vector<bool> closed(c.clients, false);
    size_t n_closed = 0;
    for (auto until = std::chrono::steady_clock::now() + 120s;
         n_closed < c.clients - holders && std::chrono::steady_clock::now() < until;) {
      for (size_t i = 0; i < c.clients; ++i) {
        if (closed[i] || !clients[i]->readable(0)) continue;
        EXPECT_EQ(summary(clients[i]->read_to_end()), c.answer);
        closed[i] = clients[i]->peer_closed();
        n_closed += closed[i];
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(n_closed, c.clients - holders);
    const auto grown =
        static_cast<long long>(resident_bytes(daemon_->pid())) - static_cast<long long>(before);
    EXPECT_LT(grown, static_cast<long long>(3 * kBound)) << "sent " << c.clients * c.bytes.size();
    EXPECT_TRUE(still_serves());
    clients.clear();
  }
  EXPECT_TRUE(
      daemon_->wait_err("[pgwire] connection closed: unfinished messages would pass the "
                        "64 MiB that all connections may hold (KELMD_PG_INPUT_MEMORY)"));

  // Once the clients have gone, what they held is free again: a message of
  // most of the bound is taken whole.
  const std::string big = "S"s + be32(48 << 20) + std::string((48 << 20) - 4, '\0');
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       got != "Z" && std::chrono::steady_clock::now() < until;) {
    auto s = session();
    got = run(*s, big);
  }
  EXPECT_EQ(got, "Z");
}

}  // namespace
}  // namespace kelm::test

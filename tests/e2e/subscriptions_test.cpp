// Live subscriptions over real sockets, read as raw stream bytes: the
// initial event, change events only for a changed result, re-runs after
// every kind of write (puts, deletes, batches, links and SQL statements over
// the PostgreSQL port), the end of a stream at unsubscribe and at SIGTERM,
// and the keep-alive comment.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <fstream>

#include "support/clients.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/shape.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

// One subscription stream on a connection of its own.
class Stream {
 public:
  Stream(uint16_t port, std::string_view db, std::string_view kelmql_json) : c_(port) {
    std::string body = R"({"kelmql":)" + std::string(kelmql_json) + "}";
    c_.send("POST /v1/databases/" + std::string(db) +
            "/subscribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    head = c_.read_head();
  }

  // The bytes of the next event or comment (through its blank line); "" when
  // none came within `timeout`; "END" when the stream ended.
  std::string next(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      size_t end = pending_.find("\n\n");
      if (end != std::string::npos) {
        std::string out = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return out;
      }
      auto chunk = c_.read_chunk(timeout);
      if (!chunk) return "";
      if (chunk->empty()) return "END";
      pending_ += *chunk;
    }
  }

  HttpClient& client() { return c_; }
  HttpResponse head;

 private:
  HttpClient c_;
  std::string pending_;
};

TEST(Subscriptions, EventsFollowTheResult) {
  auto d = Daemon::start({"--memory"});
  auto post = [&](std::string_view target, std::string_view body) {
    return http(d->port(), "POST", target, body, kJson);
  };
  auto put = [&](std::string_view id, std::string_view doc) {
    auto r = post("/v1/databases/shop/put", R"({"coll":"c","id":")" + std::string(id) +
                                                R"(","doc":)" + std::string(doc) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  };

  auto r = post("/v1/databases/shop/subscribe", R"({"kelmql":"FROM c"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"database not found: shop"})");
  put("a", R"({"n":1})");

  Stream s1(d->port(), "shop", R"("FROM c WHERE n > 0")");
  EXPECT_EQ(s1.head.status, 200);
  EXPECT_EQ(s1.head.header("content-type"), "text/event-stream");
  EXPECT_EQ(s1.head.header("cache-control"), "no-cache");
  std::string ev = s1.next();
  EXPECT_TRUE(matches_shape(
      ev,
      "data: "
      R"({"sub_id":1,"db":"shop","kelmql":"FROM c WHERE n > 0","rows":[{"n":1,"_id":"a","_hash":"@H","_seq":1,"_coll":"c"}],"count":1,"event":"initial"})"
      "\n\n"))
      << ev;

  Stream empty(d->port(), "shop", R"("FROM c WHERE n > 100")");
  EXPECT_EQ(
      empty.next(),
      "data: "
      R"({"sub_id":2,"db":"shop","kelmql":"FROM c WHERE n > 100","rows":[],"count":0,"event":"initial"})"
      "\n\n");
  Stream broken(d->port(), "shop", R"("FROM")");
  EXPECT_EQ(broken.head.status, 200);

  // Outside the result: no event anywhere.
  put("b", R"({"n":0})");
  EXPECT_EQ(s1.next(300ms), "");
  EXPECT_EQ(empty.next(300ms), "");
  EXPECT_EQ(broken.next(300ms), "");

  // Inside it: one change event, without "event".
  put("c", R"({"n":2})");
  ev = s1.next();
  EXPECT_TRUE(matches_shape(
      ev,
      "data: "
      R"({"sub_id":1,"db":"shop","kelmql":"FROM c WHERE n > 0","rows":[{"n":1,"_id":"a","_hash":"@H","_seq":1,"_coll":"c"},{"n":2,"_id":"c","_hash":"@H","_seq":3,"_coll":"c"}],"count":2})"
      "\n\n"))
      << ev;
  EXPECT_EQ(empty.next(300ms), "");

  // A single delete re-runs the query, and so does a batch without puts.
  EXPECT_EQ(http(d->port(), "DELETE", "/v1/databases/shop/rows/c/a").status, 200);
  ev = s1.next();
  EXPECT_TRUE(matches_shape(
      ev,
      "data: "
      R"({"sub_id":1,"db":"shop","kelmql":"FROM c WHERE n > 0","rows":[{"n":2,"_id":"c","_hash":"@H","_seq":3,"_coll":"c"}],"count":1})"
      "\n\n"))
      << ev;
  ASSERT_EQ(
      post("/v1/databases/shop/batch", R"({"ops":[{"op":"del","coll":"c","id":"c"}]})").status,
      200);
  EXPECT_EQ(s1.next(),
            "data: "
            R"({"sub_id":1,"db":"shop","kelmql":"FROM c WHERE n > 0","rows":[],"count":0})"
            "\n\n");

  // Unsubscribing ends the stream; the connection stays usable.
  r = http(d->port(), "DELETE", "/v1/databases/shop/subscribe/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"sub_id":1})");
  EXPECT_EQ(s1.next(), "END");
  EXPECT_EQ(s1.client().request("GET", "/health").status, 200);
  r = http(d->port(), "DELETE", "/v1/databases/shop/subscribe/1");
  EXPECT_EQ(r.body, R"({"ok":true,"sub_id":1})");
  // Only the exact (database, id) entry goes; the database need not be open.
  r = http(d->port(), "DELETE", "/v1/databases/other/subscribe/2");
  EXPECT_EQ(r.body, R"({"ok":true,"sub_id":2})");
  put("d", R"({"n":200})");
  EXPECT_TRUE(matches_shape(
      empty.next(),
      R"(data: {"sub_id":2,"db":"shop","kelmql":"FROM c WHERE n > 100","rows":[{"n":200,"_id":"d","_hash":"@H","_seq":6,"_coll":"c"}],"count":1})"
      "\n\n"));
  r = http(d->port(), "DELETE", "/v1/databases/shop/subscribe/x1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind("Invalid URL: ", 0), 0u);

  // SIGTERM ends every open stream and the daemon still stops cleanly.
  d->signal(SIGTERM);
  EXPECT_EQ(empty.next(), "END");
  EXPECT_EQ(broken.next(), "END");
  EXPECT_EQ(d->wait_exit(30s), 0);
}

// An event in short: "<count>: <_id>=<name> ..." for the rows in order, and
// "initial" when it is the first; anything else as it came.
std::string summary(const std::string& ev) {
  if (!ev.starts_with("data: ")) return ev;
  const boost::json::object o = boost::json::parse(ev.substr(6)).as_object();
  std::string out = std::to_string(o.at("count").as_int64()) + ":";
  for (const auto& row : o.at("rows").as_array()) {
    const boost::json::object& r = row.as_object();
    out += " " + std::string(r.at("_id").as_string());
    if (const auto* name = r.if_contains("name")) out += "=" + std::string(name->as_string());
  }
  if (o.contains("event")) out += " initial";
  return out;
}

// Links and SQL writes re-run the live queries of their database; an SQL
// statement re-runs them once, after its last row, however many it writes.
TEST(Subscriptions, LinksAndSqlWritesReRun) {
  ASSERT_EQ(check_installed(kPsqlBin), "");
  const uint16_t pg = free_port();
  auto d = Daemon::start({"--memory", "--pg-port", std::to_string(pg)});
  ASSERT_TRUE(d->wait_out("postgres endpoint on"));
  auto post = [&](std::string_view target, std::string_view body) {
    auto r = http(d->port(), "POST", target, body, kJson);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
  };
  auto sql = [&](const std::string& statement) {
    RunResult r = run_binary(kPsqlBin,
                             {"-h", "127.0.0.1", "-p", std::to_string(pg), "-U", "kelm", "-d",
                              "net", "-X", "-w", "-q", "-v", "ON_ERROR_STOP=1", "-c", statement},
                             {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(r.status, 0) << statement << "\n" << r.err;
  };
  post("/v1/databases/net/put", R"({"coll":"users","id":"u1","doc":{"name":"a"}})");
  post("/v1/databases/net/put", R"({"coll":"users","id":"u2","doc":{"name":"b"}})");

  Stream all(d->port(), "net", R"("FROM users")");
  Stream follows(d->port(), "net", R"("FROM users WHERE _id = u1 TRAVERSE follows")");
  EXPECT_EQ(summary(all.next()), "2: u1=a u2=b initial");
  EXPECT_EQ(summary(follows.next()), "0: initial");

  // A link changes what TRAVERSE finds, and nothing else.
  post("/v1/databases/net/link", R"({"frm":"users:u1","rel":"follows","to":"users:u2"})");
  EXPECT_EQ(summary(follows.next()), "1: u2=b");
  EXPECT_EQ(all.next(300ms), "");

  // One event per statement, with all of its rows.
  sql("INSERT INTO users (_id, name) VALUES ('u3', 'c'), ('u4', 'd'), ('u5', 'e')");
  EXPECT_EQ(summary(all.next()), "5: u1=a u2=b u3=c u4=d u5=e");
  EXPECT_EQ(all.next(300ms), "");
  EXPECT_EQ(follows.next(300ms), "");

  sql("UPDATE users SET name = 'x' WHERE _id IN ('u2', 'u4')");
  EXPECT_EQ(summary(all.next()), "5: u1=a u2=x u3=c u4=x u5=e");
  EXPECT_EQ(summary(follows.next()), "1: u2=x");
  EXPECT_EQ(all.next(300ms), "");

  sql("DELETE FROM users WHERE name = 'x'");
  EXPECT_EQ(summary(all.next()), "3: u1=a u3=c u5=e");
  EXPECT_EQ(summary(follows.next()), "0:");
  EXPECT_EQ(all.next(300ms), "");
  EXPECT_EQ(d->stop(), 0);
}

TEST(Subscriptions, KeepAliveComment) {
  auto d = Daemon::start({"--memory"});
  ASSERT_EQ(
      http(d->port(), "POST", "/v1/databases/k/put", R"({"coll":"c","id":"a","doc":{}})", kJson)
          .status,
      200);
  Stream s(d->port(), "k", R"("FROM c")");
  ASSERT_EQ(s.next().rfind("data: {\"sub_id\":1,", 0), 0u);
  // Nothing for a while, then the three bytes of a comment.
  EXPECT_EQ(s.next(20s), ":\n\n");
  EXPECT_EQ(d->stop(), 0);
}

// The largest number /proc/sys/net/ipv4/<name> lists (the socket buffer
// limits); 0 when it cannot be read.
uint64_t socket_buffer_max(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/ipv4/") + name);
  uint64_t v = 0, most = 0;
  while (in >> v) most = std::max(most, v);
  return most;
}

// A subscriber that never reads is cut off once its unread events pass a
// bound of their own size: it cannot pin memory for every write that follows.
TEST(Subscriptions, SubscriberThatNeverReadsIsCutOff) {
  constexpr int kDocs = 100;
  const std::string filler(4000, 'f');
  auto d = Daemon::start({"--memory"});
  std::string batch = R"({"ops":[)";
  for (int i = 0; i < kDocs; ++i) {
    batch += (i ? "," : "") + std::string(R"({"op":"put","coll":"c","id":"d)") + std::to_string(i) +
             R"(","doc":{"n":0,"f":")" + filler + R"("}})";
  }
  batch += "]}";
  ASSERT_EQ(http(d->port(), "POST", "/v1/databases/s/batch", batch, kJson).status, 200);

  Stream stalled(d->port(), "s", R"("FROM c")");
  ASSERT_EQ(stalled.head.status, 200);
  const uint64_t event_size = kDocs * filler.size();
  // What may sit unread before the cut: the channel's own bound, the socket
  // buffers on both ends, and one event in the middle of being written.
  const uint64_t bound =
      (8u << 20) + socket_buffer_max("tcp_rmem") + socket_buffer_max("tcp_wmem") + 2 * event_size;
  const int max_writes = static_cast<int>(bound / event_size) + 2;
  constexpr std::string_view kCut = "event stream closed";
  int writes = 0;
  HttpClient writer(d->port());
  while (writes < 2 * max_writes && d->out().find(kCut) == std::string::npos) {
    ++writes;
    auto r = writer.request("POST", "/v1/databases/s/put",
                            R"({"coll":"c","id":"d0","doc":{"n":)" + std::to_string(writes) +
                                R"(,"f":")" + filler + R"("}})",
                            kJson);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_TRUE(d->wait_out(kCut, 10s)) << "still streaming after " << writes << " writes";
  EXPECT_LE(writes, max_writes);
  EXPECT_NE(d->out().find("(1 closed so far)"), std::string::npos) << d->out();
  // A subscriber that reads is served as before.
  Stream fresh(d->port(), "s", R"("FROM c WHERE n > 0")");
  EXPECT_EQ(fresh.next().rfind("data: {\"sub_id\":2,", 0), 0u);
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
}  // namespace kelm::test

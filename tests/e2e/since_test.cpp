// The read-only history routes over real sockets: tips, changes since a
// sequence number with its paging, the scan status and the change log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/json.h"
#include "support/daemon.h"
#include "support/daemon_suite.h"
#include "support/http_client.h"
#include "support/shape.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

// Reads seeded databases back over HTTP and compares the answers with fixed texts and tables of
// sequence numbers. The seeding runs once for the whole suite, so tests that write use databases
// of their own (del, lg, many) and leave the numbers of h and empty as the others expect them. The
// restart test at the end stands outside the fixture: it runs its own daemon on a data folder,
// keeps the feed as text, and compares that text after a clean stop and again after a kill, each
// time once the scan is reported complete.
class History : public DaemonSuite<History> {
 public:
  static constexpr bool kInMemory = true;

 protected:
  // "h" holds sequence numbers 0 (the record of collection c) to 5 (c/a..c/e);
  // "empty" exists without nodes.
  static void SetUpTestSuite() {
    // Comes first, because the requests below need port() of a running daemon.
    DaemonSuite::SetUpTestSuite();
    // No create request is needed for h: the first put makes the database and collection c, whose
    // record takes number 0. So a gets 1 and e gets 5.
    for (std::string_view id : {"a", "b", "c", "d", "e"}) put("h", "c", id);
    // Created explicitly, since a put would also leave nodes behind.
    auto r = http(port(), "POST", "/v1/databases", R"({"name":"empty"})", kJson);
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // The names are spliced into the JSON and the path without escaping, so pass plain ones only.
  // The document repeats the id. A failed ASSERT here returns from this helper alone; the calling
  // test goes on.
  static void put(std::string_view db, std::string_view coll, std::string_view id) {
    std::string body = R"({"coll":")" + std::string(coll) + R"(","id":")" + std::string(id) +
                       R"(","doc":{"id":")" + std::string(id) + R"("}})";
    auto r = http(port(), "POST", "/v1/databases/" + std::string(db) + "/put", body, kJson);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static HttpResponse get(std::string_view target) { return http(port(), "GET", target); }
  // ASSERT cannot be used in a function that returns a value, so a wrong status is only recorded
  // and the body is still parsed.
  static json::object get_json(std::string_view target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body).as_object();
  }
  // Serves both the nodes of a since page and the entries of a log, as both carry "seq". The order
  // of the answer is kept, so comparisons also check the order.
  static std::vector<uint64_t> seqs(const json::object& o, std::string_view key) {
    std::vector<uint64_t> out;
    for (const json::value& n : o.at(key).as_array())
      out.push_back(n.as_object().at("seq").as_uint64());
    return out;
  }
};

// Bodies are compared as text, so the order of the members counts too. A collection that does not
// exist answers 200 with a null tip; only a missing database is a 404.
TEST_F(History, EmptyDatabaseAnswers) {
  struct Case {
    std::string_view target;
    std::string_view answer;
  } cases[] = {
      {"/v1/databases/empty/tip", R"({"tip":null,"seq":0,"head":""})"},
      {"/v1/databases/empty/collections/never/tip",
       R"({"coll":"never","tip":null,"seq":0,"head":""})"},
      {"/v1/databases/empty/since",
       R"({"nodes":[],"count":0,"from_seq":0,"to_seq":0,"head_seq":0,"has_more":false,"seq":0,"head":""})"},
      {"/v1/databases/empty/status",
       R"({"ok":true,"scan_complete":true,"tip_seq":0,"indexed_seq_min":0,"indexed_seq_max":0,"indexed_count":0})"},
      {"/v1/databases/empty/log", R"({"log":[],"seq":0,"head":""})"},
      {"/v1/databases/empty/verify",
       R"({"ok":true,"seq":0,"head":"","tamper_evident":true,"objects_checked":0,"tampered":[]})"},
  };
  for (const Case& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.answer) << c.target;
  }
}

TEST_F(History, UnknownDatabaseIsNotFoundAndNotCreated) {
  for (std::string_view route : {"tip", "collections/c/tip", "since", "status", "log", "verify"}) {
    auto r = get("/v1/databases/nope/" + std::string(route));
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, R"({"error":"database not found: nope"})") << route;
  }
  // Asked after the loop, so that a database made by one of the reads could show up here.
  EXPECT_EQ(get("/v1/databases/nope").status, 404);
}

TEST_F(History, TipsAreNodesInTheirOwnForm) {
  auto r = get("/v1/databases/h/tip");
  ASSERT_EQ(r.status, 200);
  // The prefix stops at "ts", whose value differs from run to run.
  EXPECT_TRUE(r.body.starts_with(
      R"({"tip":{"id":"e","coll":"c","seq":5,"data":{"id":"e"},"prev":null,"caused_by":[],"ts":)"))
      << r.body;
  json::object tip = json::parse(r.body).as_object();
  const json::object& node = tip.at("tip").as_object();
  // The node's hash, as the log lists it for the newest node.
  EXPECT_EQ(json::value(node.at("hash")), json::parse(get("/v1/databases/h/log?limit=1").body)
                                              .as_object()
                                              .at("log")
                                              .as_array()[0]
                                              .as_object()
                                              .at("hash"));
  // The hash has to be the last member of the node.
  EXPECT_EQ((node.end() - 1)->key(), "hash");
  // The outer number is one past the newest node: nodes 0 to 5 exist, so it is 6 while the tip
  // itself carries 5.
  EXPECT_EQ(tip.at("seq").as_uint64(), 6u);

  // The registry's tip is the collection record written first.
  json::object reg = get_json("/v1/databases/h/collections/_kelm.collections/tip");
  // Only the first put into c wrote a record here; the four later ones added none, so this tip
  // stays at 0.
  EXPECT_EQ(reg.at("coll").as_string(), "_kelm.collections");
  EXPECT_EQ(reg.at("tip").as_object().at("seq").as_uint64(), 0u);
  EXPECT_EQ(get_json("/v1/databases/h/collections/c/tip").at("tip").as_object().at("id"), "e");

  // A delete makes the tombstone the tip of both.
  put("del", "c", "x");
  ASSERT_EQ(http(port(), "DELETE", "/v1/databases/del/rows/c/x").status, 200);
  for (std::string_view t : {"/v1/databases/del/tip", "/v1/databases/del/collections/c/tip"}) {
    // Copied into a string, because the object get_json returns is gone at the end of this
    // statement.
    std::string id(get_json(t).at("tip").as_object().at("id").as_string());
    EXPECT_TRUE(id.starts_with("_del_")) << t << ": " << id;
  }
}

// A page starts just after after_seq, and to_seq is the cursor for the next one: the last number
// returned, or after_seq itself when nothing is. After 2 with limit 2 gives 3 and 4 with more to
// come; after 3 gives 4 and 5, a full page that is still the last. limit=0 means no limit here,
// unlike in the log. The largest 64-bit after_seq must give an empty page, not wrap round to the
// start.
TEST_F(History, SincePages) {
  struct Case {
    std::string_view query;
    std::vector<uint64_t> nodes;
    uint64_t to_seq;
    bool has_more;
  } cases[] = {
      {"", {1, 2, 3, 4, 5}, 5, false},  // sequence number 0 is never returned
      {"?limit=0", {1, 2, 3, 4, 5}, 5, false},
      {"?after_seq=0&limit=2", {1, 2}, 2, true},
      {"?after_seq=2&limit=2", {3, 4}, 4, true},
      {"?after_seq=4&limit=2", {5}, 5, false},
      {"?after_seq=3&limit=2", {4, 5}, 5, false},
      {"?after_seq=5", {}, 5, false},
      {"?after_seq=99", {}, 99, false},
      {"?after_seq=18446744073709551615", {}, 18446744073709551615u, false},
      {"?limit=5&other=x", {1, 2, 3, 4, 5}, 5, false},
  };
  for (const Case& c : cases) {
    json::object o = get_json("/v1/databases/h/since" + std::string(c.query));
    EXPECT_EQ(seqs(o, "nodes"), c.nodes) << c.query;
    EXPECT_EQ(o.at("count").as_uint64(), c.nodes.size()) << c.query;
    EXPECT_EQ(o.at("to_seq").as_uint64(), c.to_seq) << c.query;
    // head_seq and seq describe the database, not the page, so they are the same for every query.
    EXPECT_EQ(o.at("head_seq").as_uint64(), 5u) << c.query;
    EXPECT_EQ(o.at("has_more").as_bool(), c.has_more) << c.query;
    EXPECT_EQ(o.at("seq").as_uint64(), 6u) << c.query;
  }
  // The nodes are the tip form, hash included.
  json::object last = get_json("/v1/databases/h/since?after_seq=4");
  EXPECT_EQ(json::value(last.at("nodes").as_array().at(0)),
            json::value(get_json("/v1/databases/h/tip").at("tip")));
}

// A limit or after_seq must be an unsigned 64-bit number given once. 18446744073709551616 is one
// more than the largest value, which SincePages shows to be accepted. The last target has both a
// bad limit and an unknown database and must give 400, so the query is judged before the database
// is looked up.
TEST_F(History, QueryStringRejections) {
  for (std::string_view target :
       {"/v1/databases/h/since?limit=abc", "/v1/databases/h/since?limit=",
        "/v1/databases/h/since?after_seq=-1", "/v1/databases/h/since?after_seq=1&after_seq=2",
        "/v1/databases/h/since?limit=18446744073709551616", "/v1/databases/h/log?limit=abc",
        "/v1/databases/h/log?limit=-1",
        "/v1/databases/h/log?limit=", "/v1/databases/nope/log?limit=x"}) {
    EXPECT_EQ(get(target).status, 400) << target;
  }
}

// The count is one above tip_seq because number 0, the collection record, is indexed as well.
TEST_F(History, Status) {
  json::object o = get_json("/v1/databases/h/status");
  EXPECT_EQ(json::value(o),
            json::parse(R"({"ok":true,"scan_complete":true,"tip_seq":5,)"
                        R"("indexed_seq_min":0,"indexed_seq_max":5,"indexed_count":6})"));
}

// Unlike the since route, the log does list number 0, and limit=0 gives an empty list instead of
// everything.
TEST_F(History, LogIsNewestFirstWithALimit) {
  struct Case {
    std::string_view query;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"", {5, 4, 3, 2, 1, 0}},
      {"?limit=3", {5, 4, 3}},
      {"?limit=0", {}},
      {"?limit=100&x=1", {5, 4, 3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    json::object o = get_json("/v1/databases/h/log" + std::string(c.query));
    EXPECT_EQ(seqs(o, "log"), c.seqs) << c.query;
    EXPECT_EQ(o.at("seq").as_uint64(), 6u);
  }
  auto r = get("/v1/databases/h/log?limit=1");
  EXPECT_TRUE(r.body.starts_with(R"({"log":[{"seq":5,"coll":"c","id":"e","hash":")")) << r.body;
  // Held in a variable because first refers into it.
  const json::value parsed = json::parse(r.body);
  const json::object& first = parsed.as_object().at("log").as_array()[0].as_object();
  EXPECT_EQ(first.at("op"), "put");
  EXPECT_TRUE(first.at("ts").is_number());

  // The first put of a collection shows two entries; a delete shows as a put.
  put("lg", "c", "x");
  ASSERT_EQ(http(port(), "DELETE", "/v1/databases/lg/rows/c/x").status, 200);
  json::array log = get_json("/v1/databases/lg/log").at("log").as_array();
  // Newest first: the tombstone (2), the put of x (1) and the collection record (0).
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].as_object().at("id"), "_del_x");
  EXPECT_EQ(log[0].as_object().at("op"), "put");
  EXPECT_EQ(log[2].as_object().at("coll"), "_kelm.collections");
}

// Default page size: more than 50 entries keep only the newest 50 in the log.
TEST_F(History, LogDefaultLimitIsFifty) {
  // With the collection record these puts make 56 entries, 0 to 55. The newest 50 run from 55 down
  // to 6.
  for (int i = 0; i < 55; ++i) put("many", "c", "d" + std::to_string(i));
  json::object o = get_json("/v1/databases/many/log");
  std::vector<uint64_t> s = seqs(o, "log");
  ASSERT_EQ(s.size(), 50u);
  EXPECT_EQ(s.front(), 55u);
  EXPECT_EQ(s.back(), 6u);
}

// The whole change feed read page by page, as a client pages it: every
// node's text, or "LOOPS" when it never ends.
std::string read_feed(uint16_t port, std::string_view db) {
  std::string feed;
  uint64_t after = 0;
  // The bound of 100 pages, 300 nodes at most, stops a feed whose cursor does not advance.
  for (int page = 0; page < 100; ++page) {
    auto r =
        http(port, "GET", fmt::format("/v1/databases/{}/since?after_seq={}&limit=3", db, after));
    EXPECT_EQ(r.status, 200) << r.body;
    json::object o = json::parse(r.body).as_object();
    // One line per node, so that a caller can count nodes by newlines.
    for (const json::value& n : o.at("nodes").as_array()) feed += json::to_string(n) + "\n";
    // after_seq excludes its own number, so going on from to_seq neither repeats nor skips a node.
    after = o.at("to_seq").as_uint64();
    if (!o.at("has_more").as_bool()) return feed;
  }
  return "LOOPS";
}

// Polls up to 2000 times with 10 ms between tries, about 20 seconds plus the requests. An answer
// other than 200 counts as not complete yet, and its body is not parsed.
bool scan_complete(uint16_t port, std::string_view db) {
  for (int i = 0; i < 2000; ++i) {
    auto r = http(port, "GET", fmt::format("/v1/databases/{}/status", db));
    if (r.status == 200 && json::parse(r.body).at("scan_complete").as_bool()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SinceAfterRestart, WarmAndColdStartsAnswerTheSameFeed) {
  TempDir tmp;
  // Shared by all three starts, so that each one opens the same folder.
  const std::vector<std::string> args{(tmp / "data").string()};
  auto d = Daemon::start(args);
  for (int i = 0; i < 7; ++i) {
    // Doubled braces are fmt's escape for single ones. The ids repeat after four: i = 5 writes
    // {"n":5} to d1, which i = 1 had written before.
    std::string body = fmt::format(R"({{"coll":"c","id":"d{}","doc":{{"n":{}}}}})", i % 4, i);
    ASSERT_EQ(http(d->port(), "POST", "/v1/databases/f/put", body, kJson).status, 200);
  }
  ASSERT_EQ(http(d->port(), "DELETE", "/v1/databases/f/rows/c/d1").status, 200);
  const std::string feed = read_feed(d->port(), "f");
  ASSERT_NE(feed, "LOOPS");
  // Seven puts and one delete. Overwritten versions stay in the feed, and number 0 is not part of
  // it.
  EXPECT_EQ(std::count(feed.begin(), feed.end(), '\n'), 8);

  // The old process must have ended before the next start, as both use one data folder.
  ASSERT_EQ(d->stop(), 0) << d->err();
  d = Daemon::start(args);  // warm
  ASSERT_TRUE(scan_complete(d->port(), "f"));
  EXPECT_NE(d->err().find("warm start"), std::string::npos) << d->err();
  EXPECT_EQ(read_feed(d->port(), "f"), feed);

  // SIGKILL cannot be caught, so the daemon gets no chance to do any shutdown work, unlike at the
  // stop above.
  d->signal(SIGKILL);
  ASSERT_EQ(d->wait_exit(std::chrono::seconds(30)), 128 + SIGKILL);
  d = Daemon::start(args);  // cold
  ASSERT_TRUE(scan_complete(d->port(), "f"));
  // Nothing was written since the first reading, so the same text must come back, hashes and times
  // included.
  EXPECT_EQ(read_feed(d->port(), "f"), feed);
  EXPECT_EQ(d->stop(), 0) << d->err();
}

}  // namespace
}  // namespace kelm::test

// Hostile and broken input against the real daemon: oversized, malformed,
// huge and deeply nested bodies, invalid UTF-8 in paths and bodies, names
// that try to leave the data directory, and connections that stall or vanish.
// Every case gets its own clear answer, and afterwards the daemon still
// serves and a document written before reads back unchanged.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "common/json.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr size_t kLimit = 2'097'152;
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBadJson = "Failed to parse the request body as JSON: ";
constexpr std::string_view kUnfit = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kNotJsonType = "Expected request with `Content-Type: application/json`";

// Every route that reads a JSON body, with a body that it accepts (in this
// order, on a daemon without the database "scratch") and that answer's status.
struct BodyRoute {
  std::string target;
  std::string good;
  int status;
};
const BodyRoute kBodyRoutes[] = {
    {"/v1/databases", R"({"name":"scratch"})", 201},
    {"/v1/databases/scratch/query", R"({"kelmql":"FROM c"})", 200},
    {"/v1/databases/scratch/put", R"({"coll":"c","id":"x","doc":{}})", 200},
    {"/v1/databases/scratch/batch", R"({"ops":[]})", 200},
    {"/v1/databases/scratch/link", R"({"frm":"c:x","rel":"r","to":"c:x"})", 200},
    {"/v1/databases/scratch/index", R"({"coll":"c","field":"n"})", 200},
    {"/v1/databases/scratch/subscribe", R"({"kelmql":"FROM c"})", 200},
};

std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string error_body(std::string_view message) {
  return "{\"error\":" + json_text(message) + "}";
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Every byte but the unreserved ones percent-encoded.
std::string enc(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']');
}

// {"d":{"d":...{"leaf":1}...}}: `depth` objects in all.
std::string nested_objects(int depth) {
  std::string out;
  for (int i = 1; i < depth; ++i) out += R"({"d":)";
  out += R"({"leaf":1})";
  out += std::string(static_cast<size_t>(depth - 1), '}');
  return out;
}

class BadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    start();
    // The witness: written once, never written again; every group ends by
    // reading it back byte for byte (its answer carries the database's seq
    // and head, so a refused write that still took a number shows too).
    auto r =
        post("/v1/databases/seed/put",
             R"({"coll":"people","id":"alice","doc":{"name":"alice","tags":["a","ü"],"n":1}})");
    ASSERT_EQ(r.status, 200) << r.body;
    witness_ = new std::string(req("GET", "/v1/databases/seed/rows/people/alice").body);
    ASSERT_NE(witness_->find(R"("name":"alice")"), std::string::npos) << *witness_;
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    expect_no_sanitizer_report();
    delete daemon_;
    daemon_ = nullptr;
    delete witness_;
    delete dir_;
  }

  static void start() { daemon_ = Daemon::start({(*dir_ / "data").string()}).release(); }
  static void restart() {
    ASSERT_EQ(daemon_->stop(), 0);
    expect_no_sanitizer_report();
    delete daemon_;
    daemon_ = nullptr;
    start();
  }
  static void expect_no_sanitizer_report() {
    if (!daemon_) return;
    const std::string err = daemon_->err();
    for (std::string_view needle : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(err.find(needle), std::string::npos) << err;
    }
  }

  // After every group: the daemon is alive, answers, and the witness is intact.
  void TearDown() override {
    ASSERT_FALSE(daemon_->wait_exit(0ms)) << "the daemon ended\n" << daemon_->err();
    auto h = req("GET", "/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(starts_with(h.body, R"({"ok":true,"service":"kelmd")")) << h.body;
    EXPECT_EQ(req("GET", "/v1/databases/seed/rows/people/alice").body, *witness_);
    expect_no_sanitizer_report();
  }

  static uint16_t port() { return daemon_->port(); }
  static HttpResponse req(std::string_view method, std::string_view target,
                          std::string_view body = {}, const Headers& h = {}) {
    return http(port(), method, target, body, h);
  }
  static HttpResponse post(std::string_view target, std::string_view body) {
    return req("POST", target, body, kJson);
  }
  // Sends raw bytes on a fresh connection and reads one answer.
  static HttpResponse raw(std::string_view wire) {
    HttpClient c(port());
    try {
      c.send(wire);
    } catch (const std::exception&) {
      // The server may stop reading once it has refused the request.
    }
    return c.read_response();
  }

  static TempDir* dir_;
  static Daemon* daemon_;
  static std::string* witness_;
};

TempDir* BadInput::dir_ = nullptr;
Daemon* BadInput::daemon_ = nullptr;
std::string* BadInput::witness_ = nullptr;

TEST_F(BadInput, OversizedBodies) {
  const std::string over(kLimit + 1, ' ');
  for (const auto& route : kBodyRoutes) {
    // Declared, and sent in full.
    auto r = post(route.target, over);
    EXPECT_EQ(r.status, 413) << route.target;
    EXPECT_EQ(r.body, kTooLarge) << route.target;

    // Chunked, with no declared length: the limit holds all the same.
    std::string wire = "POST " + route.target +
                       " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(700'000, ' ');
    for (int i = 0; i < 4; ++i) wire += "aae60\r\n" + chunk + "\r\n";
    wire += "0\r\n\r\n";
    r = raw(wire);
    EXPECT_EQ(r.status, 413) << route.target;
    EXPECT_EQ(r.body, kTooLarge) << route.target;
  }

  // A declared length far past the limit is refused at once, without
  // waiting for a body that never comes, and the connection is closed.
  for (std::string_view length : {"2097153", "1099511627776", "18446744073709551615"}) {
    HttpClient c(port(), false, 10s);
    c.send(
        "POST /v1/databases/scratch/put HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::string(length) + "\r\n\r\n");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413) << length;
    EXPECT_EQ(r.body, kTooLarge) << length;
    EXPECT_TRUE(c.wait_closed(10s)) << length;
  }

  // A chunk that claims more than the limit on its own.
  auto r =
      raw("POST /v1/databases/scratch/put HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n{}");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, kTooLarge);

  // A route without a body answers as usual.
  r = req("GET", "/health", over);
  EXPECT_EQ(r.status, 200);

  // The refusals above were for size alone: each route takes its body padded
  // to exactly the limit.
  for (const auto& route : kBodyRoutes) {
    std::string body = route.good;
    body.resize(kLimit, ' ');
    HttpClient c(port());
    c.send("POST " + route.target +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(c.read_head().status, route.status) << route.target;
  }
}

TEST_F(BadInput, BrokenFraming) {
  // Framing the HTTP parser cannot accept: the head is refused with 400 and
  // the connection closed; nothing reaches a route.
  const std::string_view heads[] = {
      "Content-Length: abc\r\n",
      "Content-Length: -1\r\n",
      "Content-Length: 99999999999999999999999\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Transfer-Encoding: gzip\r\n",
  };
  for (auto extra : heads) {
    HttpClient c(port(), false, 10s);
    c.send(
        "POST /v1/databases/scratch/put HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\n" +
        std::string(extra) + "\r\n{\"coll\":\"c\",\"id\":\"framing\",\"doc\":1}");
    auto r = c.read_response();
    EXPECT_EQ(r.status, 400) << extra;
    EXPECT_TRUE(c.wait_closed(10s)) << extra;
  }

  // A broken chunk size is a body that cannot be read.
  auto r =
      raw("POST /v1/databases/scratch/put HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(starts_with(r.body, "Failed to buffer the request body: ")) << r.body;

  // A head past the header limit.
  r = raw("GET /health?" + std::string(100'000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 431);
  r = raw("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100'000, 'q') + "\r\n\r\n");
  EXPECT_EQ(r.status, 431);

  // Garbage instead of a request line.
  r = raw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16));
  EXPECT_EQ(r.status, 400);

  // None of the refused requests reached the write route.
  EXPECT_TRUE(
      starts_with(req("GET", "/v1/databases/scratch/rows/c/framing").body, R"({"row":null,)"));
}

TEST_F(BadInput, MalformedBodies) {
  struct Case {
    std::string target;
    std::string body;
    Headers headers;
    int status;
    std::string prefix;    // the body starts with this
    std::string mentions;  // and holds this (the field at fault)
  };
  const std::string put = "/v1/databases/scratch/put";
  const std::string batch = "/v1/databases/scratch/batch";
  const Case cases[] = {
      // Content types.
      {put, R"({"coll":"c","id":"m","doc":1})", {}, 415, std::string(kNotJsonType), ""},
      {put,
       R"({"coll":"c","id":"m","doc":1})",
       {{"Content-Type", "text/json"}},
       415,
       std::string(kNotJsonType),
       ""},
      {put,
       R"({"coll":"c","id":"m","doc":1})",
       {{"Content-Type", "application/jsonx"}},
       415,
       std::string(kNotJsonType),
       ""},
      {put,
       R"({"coll":"c","id":"m","doc":1})",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       415,
       std::string(kNotJsonType),
       ""},
      {batch,
       R"({"ops":[]})",
       {{"Content-Type", "application/+json"}},
       415,
       std::string(kNotJsonType),
       ""},
      // Not JSON, or cut short.
      {put, R"({"coll":"c","id":"m","doc":{"a":[1,2)", kJson, 400, std::string(kBadJson), ""},
      {put, R"({"coll":"c","id":"m","doc":"unterminated)", kJson, 400, std::string(kBadJson), ""},
      {put, R"({"coll":"c","id":"m","doc":1,})", kJson, 400, std::string(kBadJson), ""},
      {put, R"({"coll":"c","id":"m","doc":tru})", kJson, 400, std::string(kBadJson), ""},
      {put, R"({"coll":"c","id":"m","doc":01})", kJson, 400, std::string(kBadJson), ""},
      {put, R"({"coll":"c","id":"m","doc":1e999999})", kJson, 400, std::string(kBadJson), ""},
      {put, R"({"coll":"c","id":"m","doc":"\x41"})", kJson, 400, std::string(kBadJson), ""},
      {put, std::string(R"({"coll":"c","id":"m","doc":1})") + '\0', kJson, 400,
       std::string(kBadJson), ""},
      {batch, R"({"ops":[{"op":"put"})", kJson, 400, std::string(kBadJson), ""},
      // JSON that does not fit the declared record.
      {put, R"({"coll":"c","id":"m"})", kJson, 422, std::string(kUnfit), "doc"},
      {put, R"({"coll":5,"id":"m","doc":1})", kJson, 422, std::string(kUnfit), "coll"},
      {put, R"({"coll":"c","id":["m"],"doc":1})", kJson, 422, std::string(kUnfit), "id"},
      {put, R"({"coll":"c","id":"m","doc":1,"nonce":-1})", kJson, 422, std::string(kUnfit),
       "nonce"},
      {put, R"({"coll":"c","id":"m","doc":1,"confidence":"high"})", kJson, 422, std::string(kUnfit),
       "confidence"},
      {put, R"({"coll":"c","id":"m","doc":1,"caused_by":"abc"})", kJson, 422, std::string(kUnfit),
       "caused_by"},
      {put, R"({"coll":"c","id":"m","id":"n","doc":1})", kJson, 422, std::string(kUnfit), "id"},
      {put, R"(["c","m"])", kJson, 422, std::string(kUnfit), ""},
      {put, R"("just a string")", kJson, 422, std::string(kUnfit), ""},
      {batch, R"({"ops":{"op":"put"}})", kJson, 422, std::string(kUnfit), "ops"},
      {batch, R"({"ops":[{"op":"put"},{"op":"put","coll":7}]})", kJson, 422, std::string(kUnfit),
       "coll"},
      {batch, R"({"ops":[{"coll":"c"}]})", kJson, 422, std::string(kUnfit), "op"},
      {"/v1/databases/scratch/query", R"({"kelmql":null})", kJson, 422, std::string(kUnfit),
       "kelmql"},
      {"/v1/databases/scratch/link", R"({"frm":"c:x","rel":"r"})", kJson, 422, std::string(kUnfit),
       "to"},
      {"/v1/databases", R"({"name":{"nested":"x"}})", kJson, 422, std::string(kUnfit), "name"},
  };
  for (const auto& c : cases) {
    auto r = req("POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_TRUE(starts_with(r.body, c.prefix)) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.mentions), std::string::npos) << c.body << " -> " << r.body;
  }
  // None of them wrote the document.
  EXPECT_TRUE(starts_with(req("GET", "/v1/databases/scratch/rows/c/m").body, R"({"row":null,)"));
}

// A body of the wrong JSON type names the record it should have been, once.
TEST_F(BadInput, UnfitBodyNamesItsRecord) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v1/databases", "CreateDbBody"},
      {"/v1/databases/scratch/query", "QueryBody"},
      {"/v1/databases/scratch/put", "PutBody"},
      {"/v1/databases/scratch/batch", "BatchBody"},
      {"/v1/databases/scratch/link", "LinkBody"},
      {"/v1/databases/scratch/index", "IndexBody"},
      {"/v1/databases/scratch/cast", "CastBody"},
      {"/v1/databases/scratch/subscribe", "SubscribeBody"},
  };
  for (const auto& [target, record] : cases) {
    auto r = post(target, R"("x")");
    EXPECT_EQ(r.status, 422) << target;
    EXPECT_TRUE(starts_with(r.body, std::string(kUnfit) +
                                        "invalid type: string \"x\", expected struct " +
                                        std::string(record) + " at line 1 column 3"))
        << target << " -> " << r.body;
  }
}

TEST_F(BadInput, HugeBodiesWithinTheLimit) {
  // Many keys.
  std::string doc = "{";
  for (int i = 0; i < 20'000; ++i) {
    if (i) doc += ',';
    doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  doc += "}";
  // One long string, escapes and multi-byte text included.
  std::string text;
  while (text.size() < 1'500'000) text += "line \\\"quoted\\\" \\u00e9 ü \\n";
  // A long array.
  std::string arr = "[";
  for (int i = 0; i < 100'000; ++i) arr += (i ? ",1" : "1");
  arr += "]";

  const std::pair<std::string, std::string> docs[] = {
      {"keys", doc},
      {"text", "{\"s\":\"" + text + "\"}"},
      {"array", "{\"a\":" + arr + "}"},
  };
  for (const auto& [id, d] : docs) {
    std::string body = R"({"coll":"huge","id":")" + id + R"(","doc":)" + d + "}";
    ASSERT_LE(body.size(), kLimit);
    auto r = post("/v1/databases/huge/put", body);
    ASSERT_EQ(r.status, 200) << id << ": " << r.body.substr(0, 300);
    // Read back through the node form, which carries the document as stored.
    r = req("GET", "/v1/databases/huge/collections/huge/tip");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).at("tip").at("data"), json::parse(d)) << id;
    r = req("GET", "/v1/databases/huge/rows/huge/" + id);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).at("row").at("_id"), json::value(id));
  }
  // A query over them and a state root.
  auto r = post("/v1/databases/huge/query", R"({"kelmql":"FROM huge WHERE k19999 = 19999"})");
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find(R"("count":1,)"), std::string::npos);
  EXPECT_EQ(req("GET", "/v1/databases/huge/root").status, 200);
}

TEST_F(BadInput, DeepNesting) {
  const int deepest = json::kMaxDepth;

  // Far past the reader's limit: a clear 400, never a stack overflow.
  struct Case {
    std::string target;
    std::string body;
    int status = 400;
  };
  const std::string abyss = nested_arrays(200'000);
  const std::string one_past_put = nested_objects(deepest);  // the body object adds one
  const Case refused[] = {
      {"/v1/databases/deep/put", R"({"coll":"c","id":"x","doc":)" + abyss + "}"},
      {"/v1/databases/deep/put", R"({"coll":"c","id":"x","doc":)" + one_past_put + "}"},
      {"/v1/databases/deep/put",
       R"({"coll":"c","id":"x","doc":)" + std::string(300'000, '{') + "}"},
      {"/v1/databases/deep/batch",
       R"({"ops":[{"op":"put","coll":"c","id":"x","doc":)" + nested_objects(deepest - 2) + "}]}"},
      {"/v1/databases/deep/query", R"({"kelmql":"FROM c","x":)" + abyss + "}"},
      {"/v1/databases", R"({"name":"x","extra":)" + abyss + "}"},
      // Where the record reader meets a wrong type first, that is the answer.
      {"/v1/databases/deep/batch", R"({"ops":)" + abyss + "}", 422},
      {"/v1/databases", abyss, 422},
  };
  for (const auto& c : refused) {
    auto r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.substr(0, 80);
    EXPECT_TRUE(starts_with(r.body, c.status == 400 ? kBadJson : kUnfit)) << r.body;
  }

  // Exactly at the limit: stored, and every reader of it copes.
  const std::string at_limit = nested_objects(deepest - 1);
  auto r = post("/v1/databases/deep/put", R"({"coll":"c","id":"x","doc":)" + at_limit + "}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  r = post("/v1/databases/deep/batch", R"({"ops":[{"op":"put","coll":"c","id":"y","doc":)" +
                                           nested_objects(deepest - 3) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);

  auto check_reads = [&] {
    auto t = req("GET", "/v1/databases/deep/rows/c/x");
    ASSERT_EQ(t.status, 200);
    EXPECT_EQ(json::parse(t.body, {.max_depth = 1000}).at("row").at("d"),
              json::parse(at_limit).at("d"));
    EXPECT_EQ(post("/v1/databases/deep/query", R"({"kelmql":"FROM c WHERE d IS NOT NULL"})").status,
              200);
    EXPECT_EQ(req("GET", "/v1/databases/deep/collections/c/tip").status, 200);
    EXPECT_EQ(req("GET", "/v1/databases/deep/since?seq=0").status, 200);
    EXPECT_EQ(req("GET", "/v1/databases/deep/log").status, 200);
    auto v = req("GET", "/v1/databases/deep/verify");
    EXPECT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(req("GET", "/v1/databases/deep/root").status, 200);
  };
  check_reads();
  r = req("POST", "/v1/databases/deep/root");
  EXPECT_EQ(r.status, 200) << r.body;
  // What was stored also reads back after a restart, from disk.
  restart();
  check_reads();
  r = req("GET", "/v1/databases/deep/roots");
  EXPECT_EQ(r.status, 200) << r.body;

  // Nesting inside the query language has its own limit and its own message.
  const std::string too_deep = "KELMQL error: query is nested too deeply: the limit is 256 levels";
  struct QueryCase {
    std::string kelmql;
    int status;
    std::string expected;  // the exact body, or empty to check only the prefix
  };
  std::string long_and = "FROM c WHERE n = 1";
  while (long_and.size() < 200'000) long_and += " AND n = 1";
  std::string long_or = "FROM c WHERE n = 1";
  while (long_or.size() < 200'000) long_or += " OR n = 1";
  const QueryCase queries[] = {
      {"FROM c WHERE " + std::string(300, '(') + "n = 1" + std::string(300, ')'), 400,
       error_body(too_deep)},
      {"FROM c WHERE " + std::string(200'000, '(') + "n = 1", 400, error_body(too_deep)},
      {[] {
         std::string q = "FROM c WHERE ";
         for (int i = 0; i < 100'000; ++i) q += "NOT ";
         return q + "n = 1";
       }(),
       400, error_body(too_deep)},
      {"FROM c WHERE s ~ \"" + std::string(300, '(') + "a" + std::string(300, ')') + "\"", 400, ""},
      {"FROM c WHERE s ~ \"" + std::string(100'000, '(') + "\"", 400, ""},
      {"FROM c WHERE s ~ \"" + std::string(200, '(') + "a" + std::string(200, ')') + "\"", 200, ""},
      {"FROM c WHERE " + std::string(200, '(') + "n = 1" + std::string(200, ')'), 200, ""},
      {long_and, 200, ""},
      {long_or, 200, ""},
  };
  for (const auto& q : queries) {
    std::string body = R"({"kelmql":)" + json_text(q.kelmql) + "}";
    r = post("/v1/databases/deep/query", body);
    EXPECT_EQ(r.status, q.status) << q.kelmql.substr(0, 60) << " -> " << r.body.substr(0, 200);
    if (q.status == 400) {
      EXPECT_TRUE(starts_with(r.body, R"({"error":"KELMQL error: )")) << r.body.substr(0, 200);
      if (!q.expected.empty()) {
        EXPECT_EQ(r.body, q.expected);
      } else {
        EXPECT_NE(r.body.find("nested too deeply"), std::string::npos) << r.body.substr(0, 200);
      }
    }
  }
  // A subscription takes any query text; one nested too deeply never yields
  // an event, and writes that re-run it go on working.
  HttpClient sub(port());
  sub.send(
      "POST /v1/databases/deep/subscribe HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(R"({"kelmql":)"s.size() + json_text(queries[1].kelmql).size() + 1) +
      "\r\n\r\n" + R"({"kelmql":)" + json_text(queries[1].kelmql) + "}");
  EXPECT_EQ(sub.read_head().status, 200);
  r = post("/v1/databases/deep/put", R"({"coll":"c","id":"z","doc":{"n":1}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(sub.read_chunk(300ms));
}

TEST_F(BadInput, InvalidUtf8InPaths) {
  struct Case {
    std::string method;
    std::string target;
  };
  const Case cases[] = {
      {"GET", "/v1/databases/%FF"},
      {"DELETE", "/v1/databases/%FF"},
      {"GET", "/v1/databases/seed/rows/%C0%AF/alice"},               // overlong "/"
      {"GET", "/v1/databases/seed/rows/people/%E0%80%AE%E0%80%AE"},  // overlong ".."
      {"GET", "/v1/databases/seed/rows/people/%ED%A0%80"},           // a surrogate
      {"GET", "/v1/databases/seed/rows/people/%F4%90%80%80"},        // past U+10FFFF
      {"GET", "/v1/databases/seed/rows/people/ab%E2%82"},            // cut short
      {"DELETE", "/v1/databases/seed/rows/people/%80"},
      {"GET", "/v1/databases/seed/collections/%FE/tip"},
      {"POST", "/v1/databases/%FF/put"},
      {"POST", "/v1/databases/%C0%AE%C0%AE/batch"},
      {"POST", "/v1/databases/%FF/checkpoint"},
      {"GET", "/v1/databases/seed/roots/%FF/verify"},
      {"DELETE", "/v1/databases/seed/subscribe/%FF"},
  };
  for (const auto& c : cases) {
    auto r = req(c.method, c.target,
                 c.method == "POST" ? R"({"ops":[],"coll":"c","id":"i","doc":1})" : "",
                 c.method == "POST" ? kJson : Headers{});
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target;
    EXPECT_TRUE(starts_with(r.body, "Invalid URL: ")) << c.target << " -> " << r.body;
  }
  // Raw bytes that are not UTF-8, sent unencoded.
  auto r = raw("GET /v1/databases/seed/rows/people/\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 400);

  // Nothing was created by the refused writes.
  r = req("GET", "/v1/databases");
  EXPECT_EQ(r.body.find("\\u00"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("\xef\xbf\xbd"), std::string::npos) << r.body;
}

TEST_F(BadInput, InvalidUtf8InBodies) {
  struct Case {
    std::string label;
    std::string value;  // the JSON text of a string, raw bytes included
    bool accepted;
  };
  const Case cases[] = {
      {"raw 0xFF", "\"a\xff\"", false},
      {"raw continuation byte", "\"\x80\"", false},
      {"overlong slash", "\"\xc0\xaf\"", false},
      {"overlong dot dot", "\"\xe0\x80\xae\xe0\x80\xae\"", false},
      {"overlong NUL", "\"\xc0\x80\"", false},
      {"encoded surrogate", "\"\xed\xa0\x80\"", false},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\"", false},
      {"cut short", "\"ab\xe2\x82\"", false},
      {"lone high surrogate", R"("\ud800")", false},
      {"lone low surrogate", R"("\udc00")", false},
      {"high surrogate, then a letter", R"("\ud800\u0041")", false},
      {"two high surrogates", R"("\ud800\ud800")", false},
      {"reversed pair", R"("\udc00\ud800")", false},
      {"a proper pair", R"("\ud83d\ude00")", true},
      {"escaped NUL", R"("a\u0000b")", true},
  };
  int stored = 0;
  for (const auto& c : cases) {
    // In every string field of the record: collection, id, and the document.
    const std::string bodies[] = {
        R"({"coll":)" + c.value + R"(,"id":"u","doc":1})",
        R"({"coll":"u","id":)" + c.value + R"(,"doc":1})",
        R"({"coll":"u","id":"v","doc":{"s":)" + c.value + "}}",
        R"({"coll":"u","id":"v","doc":{)" + c.value + ":1}}",
    };
    for (size_t i = 0; i < std::size(bodies); ++i) {
      auto r = post("/v1/databases/utf/put", bodies[i]);
      if (!c.accepted) {
        EXPECT_EQ(r.status, 400) << c.label << " #" << i << " -> " << r.body;
        EXPECT_TRUE(starts_with(r.body, kBadJson)) << c.label << " -> " << r.body;
      } else if (i == 0 && c.value.find("u0000") != std::string::npos) {
        // A NUL in a collection name is refused by the name rules.
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(r.body, error_body("collection name contains a NUL byte"));
      } else {
        EXPECT_EQ(r.status, 200) << c.label << " #" << i << " -> " << r.body;
        ++stored;
      }
    }
    for (const std::string& body : {R"({"kelmql":)" + c.value + "}",
                                    R"({"kelmql":"FROM c WHERE s = )" + c.value.substr(1) + "}"}) {
      auto r = post("/v1/databases/utf/query", body);
      if (!c.accepted) {
        EXPECT_EQ(r.status, 400) << c.label;
        EXPECT_TRUE(starts_with(r.body, kBadJson)) << c.label << " -> " << r.body;
      }
    }
    auto r = post("/v1/databases", R"({"name":)" + c.value + "}");
    if (!c.accepted) {
      EXPECT_EQ(r.status, 400) << c.label;
      EXPECT_TRUE(starts_with(r.body, kBadJson)) << c.label << " -> " << r.body;
    }
  }
  // What was accepted reads back as written, and the stored nodes verify.
  auto r = req("GET", "/v1/databases/utf/rows/" + enc("\xf0\x9f\x98\x80") + "/u");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body).at("row").at("_coll"), json::value("\xf0\x9f\x98\x80"));
  r = req("GET", "/v1/databases/utf/rows/u/" + enc(std::string("a\0b", 3)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body).at("row").at("_id"), json::value(std::string("a\0b", 3)));
  r = req("GET", "/v1/databases/utf/rows/u/v");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body).at("row").at(std::string("a\0b", 3)), json::value(1)) << r.body;
  r = req("GET", "/v1/databases/utf/verify");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos) << r.body;
  EXPECT_GT(stored, 0);
}

TEST_F(BadInput, NamesStayInsideTheDataDirectory) {
  const std::string mark = "kelm-escape-mark";
  const std::string sep =
      " contains a path separator \u2014 on disk a collection name IS a directory name, so this "
      "does not name a collection, it names a location";
  ASSERT_EQ(post("/v1/databases", R"({"name":"names"})").status, 201);

  struct Refused {
    std::string name;
    std::string message;
    std::vector<std::string> paths;  // ways of writing it as a path segment besides enc(name)
  };
  const Refused refused[] = {
      {"..",
       R"(collection name ".." is a filesystem path component, not a name)",
       {"..", "%2e%2e", ".%2E"}},
      {".", R"(collection name "." is a filesystem path component, not a name)", {"%2e"}},
      {"../" + mark, "collection name \"../" + mark + "\"" + sep, {"..%2f" + mark}},
      {"a/../../" + mark, "collection name \"a/../../" + mark + "\"" + sep, {}},
      {"/tmp/" + mark, "collection name \"/tmp/" + mark + "\"" + sep, {}},
      {"..\\..\\" + mark, "collection name \"..\\\\..\\\\" + mark + "\"" + sep, {}},
      {"c:\\" + mark, "collection name \"c:\\\\" + mark + "\"" + sep, {}},
      {mark + "\0"s, "collection name contains a NUL byte", {}},
      {"\0"s + "/" + mark, "collection name \"\\0/" + mark + "\"" + sep, {}},
      {std::string(256, 'n'), "collection name is 256 bytes; the limit is 255", {}},
      {std::string(4000, '.') + "/", "collection name is 4001 bytes; the limit is 255", {}},
      {" " + mark, "collection name \" " + mark + "\" has leading or trailing whitespace", {}},
      {mark + "\t", "collection name \"" + mark + "\\t\" has leading or trailing whitespace", {}},
  };
  for (const auto& c : refused) {
    const std::string label = c.name.substr(0, 40);
    const std::string err = error_body(c.message);
    const std::string q = json_text(c.name);

    auto r = post("/v1/databases", R"({"name":)" + q + "}");
    EXPECT_EQ(r.status, 400) << label;
    EXPECT_EQ(r.body, err) << label;

    std::vector<std::string> paths = c.paths;
    paths.push_back(enc(c.name));
    for (const auto& p : paths) {
      const std::string base = "/v1/databases/" + p;
      r = req("DELETE", base);
      EXPECT_EQ(r.status, 400) << p;
      EXPECT_EQ(r.body, err) << p;
      r = req("GET", base);
      EXPECT_EQ(r.status, 404) << p;
      EXPECT_EQ(r.body, error_body("database not found: " + c.name)) << p;
      r = post(base + "/put", R"({"coll":"c","id":"i","doc":1})");
      EXPECT_EQ(r.status, 400) << p;
      EXPECT_EQ(r.body, err) << p;
      r = post(base + "/batch", R"({"ops":[{"op":"del","coll":"c","id":"i"}]})");
      EXPECT_EQ(r.status, 400) << p;
      EXPECT_EQ(r.body, err) << p;

      // As a collection of an open database.
      const std::string rows = "/v1/databases/names/rows/" + p + "/i";
      r = req("DELETE", rows);
      EXPECT_EQ(r.status, 500) << p;
      EXPECT_EQ(r.body, err) << p;
      r = req("GET", rows);
      EXPECT_EQ(r.status, 200) << p;
      EXPECT_NE(r.body.find(R"({"row":null,)"), std::string::npos) << r.body;
      r = req("GET", "/v1/databases/names/collections/" + p + "/tip");
      EXPECT_EQ(r.status, 200) << p;
      EXPECT_NE(r.body.find(R"("tip":null)"), std::string::npos) << r.body;
    }

    r = post("/v1/databases/names/put", R"({"coll":)" + q + R"(,"id":"i","doc":1})");
    EXPECT_EQ(r.status, 500) << label;
    EXPECT_EQ(r.body, err) << label;
    r = post("/v1/databases/names/batch",
             R"({"ops":[{"op":"put","coll":"ok","id":"i"},{"op":"put","coll":)" + q + "}]}");
    EXPECT_EQ(r.status, 500) << label;
    EXPECT_EQ(r.body, err) << label;
    r = post("/v1/databases/names/batch", R"({"ops":[{"op":"del","coll":)" + q + R"(,"id":"i"}]})");
    EXPECT_EQ(r.status, 200) << label;
    EXPECT_TRUE(starts_with(
        r.body, R"({"results":[{"op":"del","id":"i","error":)" + json_text(c.message) + "}],"))
        << r.body;
    r = post("/v1/databases/names/index", R"({"coll":)" + q + R"(,"field":"f"})");
    EXPECT_EQ(r.status, 200) << label;
    r = post("/v1/databases/names/link",
             R"({"frm":)" + json_text(c.name + ":i") + R"(,"rel":"r","to":"ok:i"})");
    EXPECT_EQ(r.status, 400) << label;
    EXPECT_TRUE(starts_with(r.body, R"({"error":"link: frm not found: )")) << r.body;
  }
  // The rejected batch above wrote none of its puts.
  EXPECT_NE(req("GET", "/v1/databases/names/rows/ok/i").body.find(R"({"row":null,)"),
            std::string::npos);

  // Ids are not names: any text is a valid id, kept apart from the file
  // system by the index's escaping.
  ASSERT_EQ(post("/v1/databases/names/put", R"({"coll":"ok","id":"i","doc":{}})").status, 200);
  const std::string ids[] = {
      "..",
      ".",
      "../../" + mark,
      "/tmp/" + mark,
      "..\\..\\" + mark,
      mark + "\0"s + "x",
      "%2e%2e",
      "%2F" + mark,
      mark + ".tmp",
      std::string(80, '/'),
      "\xe2\x80\xae" + mark,
  };
  for (const auto& id : ids) {
    const std::string label = id.substr(0, 40);
    auto r = post("/v1/databases/names/put", R"({"coll":"c","id":)" + json_text(id) +
                                                 R"(,"doc":{"v":)" + json_text(id) + "}}");
    ASSERT_EQ(r.status, 200) << label << ": " << r.body;
    r = req("GET", "/v1/databases/names/rows/c/" + enc(id));
    ASSERT_EQ(r.status, 200) << label;
    auto row = json::parse(r.body).at("row");
    ASSERT_TRUE(row.is_object()) << label << ": " << r.body;
    EXPECT_EQ(row.at("_id"), json::value(id)) << label;
    EXPECT_EQ(row.at("v"), json::value(id)) << label;
  }
  // Delete half of them: their tombstones land in the graveyard by the same rules.
  for (size_t i = 0; i < std::size(ids); i += 2) {
    auto r = req("DELETE", "/v1/databases/names/rows/c/" + enc(ids[i]));
    EXPECT_EQ(r.status, 200) << ids[i];
    EXPECT_TRUE(starts_with(r.body, R"({"ok":true,)")) << r.body;
  }
  auto r = post("/v1/databases/names/query", R"({"kelmql":"FROM c"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body).at("count"), json::value(std::size(ids) / 2));
  r = post("/v1/databases/names/link", R"({"frm":)" + json_text("c:" + ids[3]) +
                                           R"(,"rel":"../../)" + mark + R"(","to":"ok:i"})");
  EXPECT_EQ(r.status, 200) << r.body;

  // An id too long to be a file name is refused before anything is written.
  r = post("/v1/databases/names/put",
           R"({"coll":"c","id":")" + std::string(300, 'x') + R"(","doc":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(starts_with(r.body, R"({"error":"document id \")")) << r.body;
  EXPECT_NE(r.body.find("is too long"), std::string::npos) << r.body;

  // Odd but valid database names are folders directly inside the data directory.
  const std::string odd[] = {"%2e%2e",         "...", "a..b", "%2F", "~", std::string(255, 'x'),
                             "\xc3\xbc" + mark};
  for (const auto& name : odd) {
    r = post("/v1/databases", R"({"name":)" + json_text(name) + "}");
    EXPECT_EQ(r.status, 201) << name << ": " << r.body;
    EXPECT_TRUE(fs::is_directory(*dir_ / "data" / name)) << name;
    r = req("DELETE", "/v1/databases/" + enc(name));
    EXPECT_EQ(r.body, R"({"dropped":true})") << name;
    EXPECT_FALSE(fs::exists(*dir_ / "data" / name)) << name;
  }

  // Nothing landed outside the data directory, and inside it every file
  // that carries the mark is an escaped index leaf.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(dir_->path())) top.insert(e.path().filename());
  EXPECT_EQ(top, std::set<std::string>{"data"});
  for (const fs::path& p : {fs::temp_directory_path() / mark, dir_->path().parent_path() / mark,
                            fs::current_path() / mark, fs::path("/") / mark}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  for (const auto& e : fs::directory_iterator(*dir_ / "data")) {
    EXPECT_TRUE(e.is_directory()) << e.path();
    EXPECT_EQ(e.path().filename().string().find(mark), std::string::npos) << e.path();
  }
  for (const auto& e : fs::recursive_directory_iterator(*dir_ / "data")) {
    const std::string name = e.path().filename();
    if (name.find(mark) == std::string::npos) continue;
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    EXPECT_TRUE(name.find('%') != std::string::npos) << e.path();
    const std::string rel = fs::relative(e.path(), *dir_ / "data" / "names").string();
    EXPECT_TRUE(starts_with(rel, "indexes/c/id/") || starts_with(rel, "graveyard/indexes/c/id/") ||
                starts_with(rel, "indexes/__links__/id/"))
        << rel;
  }
}

TEST_F(BadInput, StalledAndVanishingClients) {
  // Connections that stall: some say nothing, some stop inside the request
  // head, some stop inside the body.
  std::vector<std::unique_ptr<HttpClient>> stalled;
  const std::string_view partial_heads[] = {
      "G",
      "GET /health HTTP/1.1",
      "GET /health HTTP/1.1\r\nHost: x\r\n",
      "POST /v1/databases/seed/put HTTP/1.1\r\nHost: x\r\nContent-Type: applic",
      "POST /v1/databases/seed/put HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r",
  };
  const std::string body = R"({"coll":"people","id":"alice","doc":{"name":"mallory"}})";
  const std::string body_head =
      "POST /v1/databases/seed/put HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  for (int i = 0; i < 150; ++i) {
    auto c = std::make_unique<HttpClient>(port());
    switch (i % 3) {
      case 0:
        break;
      case 1:
        c->send(partial_heads[i % std::size(partial_heads)]);
        break;
      case 2:
        c->send(body_head + body.substr(0, body.size() / 2));
        break;
    }
    stalled.push_back(std::move(c));
  }

  // Others are served meanwhile, on one kept-alive connection and on fresh ones.
  HttpClient steady(port());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(steady.request("GET", "/health").status, 200);
    EXPECT_EQ(req("GET", "/v1/databases/seed/rows/people/alice").body, *witness_);
  }

  // Clients that vanish: mid-head, mid-body (declared and chunked), and
  // right after sending a whole request without reading the answer.
  for (int i = 0; i < 30; ++i) {
    HttpClient c(port());
    switch (i % 4) {
      case 0:
        c.send(partial_heads[i % std::size(partial_heads)]);
        break;
      case 1:
        c.send(body_head + body.substr(0, body.size() - 1));
        break;
      case 2:
        c.send(
            "POST /v1/databases/seed/put HTTP/1.1\r\nHost: x\r\n"
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            "10\r\n" +
            body.substr(0, 16) + "\r\n");
        break;
      case 3:
        c.send("GET /v1/databases/seed/log HTTP/1.1\r\nHost: x\r\n\r\n");
        break;
    }
  }
  // The stalled bodies are dropped with their connections; nothing of them is stored.
  stalled.clear();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(steady.request("GET", "/health").status, 200);
}

// A stalled connection holds a descriptor. With few descriptors to spare, a
// crowd of them that never finish a request must not lock everyone else out
// for good: the server lets them go.
TEST(BadInputLimits, StalledConnectionsDoNotStarveOthers) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // About 64 descriptors for connections, over the daemon's own: each of its
  // connection loops (one per processor) keeps three.
  low.rlim_cur = 64 + 3 * std::max(1u, std::thread::hardware_concurrency());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<Daemon> d;
  try {
    d = Daemon::start({"--memory"});
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &old);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  std::vector<std::unique_ptr<HttpClient>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<HttpClient>(d->port()));
    if (i % 3 == 1) stalled.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n");
    if (i % 3 == 2) {
      stalled.back()->send(
          "POST /v1/databases/m/put HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Content-Length: 40\r\n\r\n{\"coll\":");
    }
  }
  HttpClient late(d->port(), false, 40s);
  auto r = late.request("GET", "/health");
  EXPECT_EQ(r.status, 200);
  // A request that began arriving and stalled was let go (idle connections
  // get a longer limit, which this test does not wait for).
  EXPECT_TRUE(stalled[1]->wait_closed(40s));
  stalled.clear();
  EXPECT_EQ(http(d->port(), "GET", "/health").status, 200);
  EXPECT_EQ(d->stop(), 0);
  EXPECT_EQ(d->err().find("Sanitizer"), std::string::npos) << d->err();
}

}  // namespace
}  // namespace kelm::test

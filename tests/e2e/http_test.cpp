// The HTTP layer over real sockets: routing, rejections, body limits,
// keep-alive, HEAD, Expect, authentication, the database, health and
// checkpoint routes, and the graceful stop.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/daemon.h"
#include "support/daemon_suite.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// req() can call port() without an object, so the address belongs to the suite, not to one test.
// Databases made in one test may still be there in the next, so each test that creates one uses
// names of its own.
class Http : public DaemonSuite<Http> {
 protected:
  // For single exchanges. Tests that need several messages on one connection, or raw bytes, build
  // an HttpClient instead. No Content-Type is added for a body, and the first row of
  // BodyRejections relies on that to get its 415.
  static HttpResponse req(std::string_view method, std::string_view target,
                          std::string_view body = {}, const Headers& h = {}) {
    return http(port(), method, target, body, h);
  }
};

TEST_F(Http, RouterAnswers) {
  auto r = req("GET", "/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("content-type"));

  r = req("PUT", "/v1/databases");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  // Compared as a whole string, so the order of the methods and the missing blanks after the
  // commas are part of what is checked.
  EXPECT_EQ(r.header("allow"), "GET,HEAD,POST");

  // Path and method fit a route here, but the last segment is not acceptable, so the answer is 400
  // rather than 404 or 405.
  r = req("DELETE", "/v1/databases/x/subscribe/abc");
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 can match only at the start: it gives 0 when the body begins with the
  // text and npos otherwise. The wording after the prefix stays free.
  EXPECT_EQ(r.body.rfind("Invalid URL: ", 0), 0u);
}

TEST_F(Http, HeadMirrorsGet) {
  // Both requests share one connection on purpose. If the server sent a body after HEAD, those
  // bytes would be taken for the start of the next answer and the last GET would fail.
  HttpClient c(port());
  auto get = c.request("GET", "/health");
  auto head = c.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD has to announce the length of the body that GET would carry, not the 0 bytes it sends
  // itself.
  EXPECT_EQ(head.header("content-length"), get.header("content-length"));
  EXPECT_EQ(head.header("content-type"), "application/json");
  // The connection is still usable after HEAD.
  EXPECT_EQ(c.request("GET", "/health").body, get.body);
}

TEST_F(Http, KeepAliveAndPipelining) {
  HttpClient c(port());
  // Both requests leave in one send, before any answer is read, so the server has to find the
  // second one in bytes it may already have buffered with the first.
  c.send(
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  // Answers come in the order of the requests: 200 for /health, then 404 for /nope. The third
  // request shows that a 404 does not end the connection.
  EXPECT_EQ(c.read_response().status, 200);
  EXPECT_EQ(c.read_response().status, 404);
  EXPECT_EQ(c.request("GET", "/health").status, 200);

  // HTTP/1.0 without keep-alive is closed after the answer.
  HttpClient old(port());
  old.send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_response().status, 200);
  EXPECT_TRUE(old.wait_closed(5s));
}

TEST_F(Http, Http2PrefaceIsRefused) {
  HttpClient c(port());
  // This is the opening an HTTP/2 client sends. Only the close is required; whether bytes come
  // before it is not checked.
  c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(c.wait_closed(5s));
}

TEST_F(Http, BodyRejections) {
  struct Case {
    std::string body;
    Headers headers;
    int status;
    std::string prefix;
  };
  // The rows go from the outermost check inwards: content type (415), then JSON syntax (400), then
  // the expected fields (422). A complete object followed by " x" is still a syntax error, while a
  // repeated "name" is well-formed JSON and fails only as a 422.
  const Case cases[] = {
      {R"({"name":"x"})", {}, 415, "Expected request with `Content-Type: application/json`"},
      {R"({"name":"x"})",
       {{"Content-Type", "text/plain"}},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"{", kJson, 400, "Failed to parse the request body as JSON: "},
      {"", kJson, 400, "Failed to parse the request body as JSON: "},
      {R"({"name":"x"} x)", kJson, 400, "Failed to parse the request body as JSON: "},
      {"{}", kJson, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"name":5})", kJson, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"name":"a","name":"b"})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"[]", kJson, 422, "Failed to deserialize the JSON body into the target type: "},
      {"7", kJson, 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto r = req("POST", "/v1/databases", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
  }
  // The field at fault is named.
  auto r = req("POST", "/v1/databases", R"({"name":5})", kJson);
  // The fixed prefix does not contain the word "name", so a match has to come from the detail
  // after it.
  EXPECT_NE(r.body.find("name"), std::string::npos) << r.body;

  // JSON types with a +json suffix and parameters pass; extra keys and the
  // array form are accepted.
  r = req("POST", "/v1/databases", R"({"name":"ctype","extra":[1]})",
          {{"Content-Type", "application/vnd.api+json; charset=utf-8"}});
  EXPECT_EQ(r.status, 201) << r.body;
  r = req("POST", "/v1/databases", R"(["arrayform"])", kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  // In the array form the fields go by position, so the first element becomes the name. A new
  // database starts at seq 0 with an empty head.
  EXPECT_EQ(r.body, R"({"database":{"name":"arrayform","seq":0,"head":""}})");
}

TEST_F(Http, BodyLimit) {
  // A body of exactly the limit is read (and then refused as JSON); one byte
  // more is refused for its size.
  std::string body(2'097'152, ' ');
  auto r = req("POST", "/v1/databases", body, kJson);
  // 2'097'152 is 2 * 1024 * 1024. Blanks alone are not a JSON value, so a 400 proves that the
  // whole body got past the size check and reached the parser.
  EXPECT_EQ(r.status, 400) << r.body;
  body.push_back(' ');
  r = req("POST", "/v1/databases", body, kJson);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");

  // Chunked bodies are held to the same limit.
  HttpClient c(port());
  // A chunked request announces no total, so the limit can only be applied while counting. Two
  // chunks make 2,000,000 bytes, still under 2,097,152; the third brings 3,000,000 and passes it.
  std::string chunk(1'000'000, ' ');
  std::string wire =
      "POST /v1/databases HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are written in hexadecimal: f4240 is 1,000,000, the length of `chunk`. The two
  // have to change together.
  for (int i = 0; i < 3; ++i) wire += "f4240\r\n" + chunk + "\r\n";
  wire += "0\r\n\r\n";
  try {
    c.send(wire);
  } catch (const std::exception&) {
    // The server may stop reading once the limit is passed.
  }
  // Checked whether or not the send went through: the refusal must still reach a client that was
  // cut off while writing.
  EXPECT_EQ(c.read_response().status, 413);
}

TEST_F(Http, ExpectContinue) {
  HttpClient c(port());
  std::string body = R"({"name":"expect"})";
  c.send(
      "POST /v1/databases HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // read_head, because an interim answer has no body and the real answer follows on the same
  // connection. The body is held back until the 100 arrives; a server that ignored Expect would
  // leave both sides waiting.
  HttpResponse interim = c.read_head();
  EXPECT_EQ(interim.status, 100);
  c.send(body);
  EXPECT_EQ(c.read_response().status, 201);
}

// The steps build on each other: create, create again, read, checkpoint, drop, drop again. Moving
// one changes what the later ones should see.
TEST_F(Http, DatabaseRoutes) {
  auto r = req("POST", "/v1/databases", R"({"name":""})", kJson);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"name is required"})");

  // Two blanks do not count as an empty name. They get past the "name is required" check and fail
  // a later one, whose message quotes the name, hence the escaped quotes in the JSON.
  r = req("POST", "/v1/databases", R"({"name":"  "})", kJson);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"collection name \"  \" has leading or trailing whitespace"})");

  r = req("POST", "/v1/databases", R"({"name":"shop"})", kJson);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"database":{"name":"shop","seq":0,"head":""}})");
  // The directory has to exist as soon as the creation is answered, without any row having been
  // written.
  EXPECT_TRUE(fs::is_directory(*dir_ / "data" / "shop"));
  // Creating an existing database is not an error and gives 201 again, so the status does not tell
  // a client whether it was new.
  r = req("POST", "/v1/databases", R"({"name":"shop"})", kJson);
  EXPECT_EQ(r.status, 201);

  r = req("GET", "/v1/databases/shop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"name":"shop","seq":0,"head":"","collections":[]})");

  r = req("GET", "/v1/databases");
  EXPECT_EQ(r.status, 200);
  // Searched for rather than compared whole, since the list can also hold databases left by other
  // tests.
  EXPECT_NE(r.body.find(R"({"name":"shop","seq":0,"head":"","collections":[]})"),
            std::string::npos);

  r = req("POST", "/v1/databases/shop/checkpoint");
  EXPECT_EQ(r.body, R"({"ok":true,"head":"","seq":0})");
  r = req("POST", "/v1/databases/ghost/checkpoint");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"database not found: ghost"})");

  // The encoded slash does not split the path: the route takes one segment, which is then decoded
  // to a/b. GET merely looks the name up and answers 404, while DELETE checks the name first and
  // answers 400.
  r = req("GET", "/v1/databases/a%2Fb");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"database not found: a/b"})");
  r = req("DELETE", "/v1/databases/a%2Fb");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("contains a path separator"), std::string::npos) << r.body;
  // A database name becomes a directory under data, so ".." would stand for the parent of all of
  // them.
  r = req("DELETE", "/v1/databases/..");
  EXPECT_EQ(r.status, 400);

  r = req("DELETE", "/v1/databases/shop");
  EXPECT_EQ(r.body, R"({"dropped":true})");
  EXPECT_FALSE(fs::exists(*dir_ / "data" / "shop"));
  // Dropping what is already gone still answers 200; only the flag in the body differs. The GET
  // after it shows that a lookup does not bring the database back.
  r = req("DELETE", "/v1/databases/shop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"dropped":false})");
  EXPECT_EQ(req("GET", "/v1/databases/shop").status, 404);
}

TEST_F(Http, EventStreamCarriesNothingButKeepsOpen) {
  HttpClient c(port());
  c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Only the head is read, as the body has no end while the daemon runs.
  HttpResponse h = c.read_head();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-type"), "text/event-stream");
  EXPECT_EQ(h.header("cache-control"), "no-cache");
  EXPECT_TRUE(h.chunked);
  // An empty optional means that no chunk came within 300 ms. A stream that had ended would
  // deliver an empty string instead, which counts as a value and fails here.
  EXPECT_FALSE(c.read_chunk(300ms));
}

// A daemon of its own, with a token. The value is compared as sent, so a
// trailing blank, which the parser would trim, still fails.
TEST(HttpAuth, EveryRouteNeedsTheToken) {
  auto d = Daemon::start({"--memory", "--token", "s3cret"});
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  // Each body is acceptable to its route, because a bad one would be refused before the token is
  // looked at. Database x does not exist during the loop, so a 404 would reveal a lookup made
  // ahead of the token check.
  const Case routes[] = {
      {"GET", "/health", ""},
      {"GET", "/events", ""},
      {"GET", "/v1/databases", ""},
      {"POST", "/v1/databases", R"({"name":"x"})"},
      {"GET", "/v1/databases/x", ""},
      {"DELETE", "/v1/databases/x", ""},
      {"POST", "/v1/databases/x/checkpoint", ""},
  };
  // In order: no header, scheme in lower case, two blanks, a trailing blank, no scheme, wrong
  // token. With 7 routes that makes 42 requests, each answered alike.
  const std::optional<std::string> bad[] = {std::nullopt,     "bearer s3cret", "Bearer  s3cret",
                                            "Bearer s3cret ", "s3cret",        "Bearer other"};
  for (const auto& route : routes) {
    for (const auto& auth : bad) {
      Headers h = kJson;
      if (auth) h.emplace_back("Authorization", *auth);
      auto r = http(d->port(), route.method, route.target, route.body, h);
      EXPECT_EQ(r.status, 401) << route.target << " " << auth.value_or("-");
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
      EXPECT_FALSE(r.header("www-authenticate"));
    }
  }
  // Only the first authorization header counts.
  auto r = http(d->port(), "GET", "/health", "",
                {{"Authorization", "Bearer s3cret"}, {"Authorization", "Bearer other"}});
  EXPECT_EQ(r.status, 200);
  r = http(d->port(), "GET", "/health", "",
           {{"Authorization", "Bearer other"}, {"Authorization", "Bearer s3cret"}});
  EXPECT_EQ(r.status, 401);
  // Body extraction comes before the token check.
  r = http(d->port(), "POST", "/v1/databases", "{", kJson);
  EXPECT_EQ(r.status, 400);
  r = http(d->port(), "POST", "/v1/databases", R"({"name":"x"})",
           {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(d->stop(), 0);
}

// Three connections are in different states when the signal comes: one idle after a finished
// request, one holding an open event stream, and one in the middle of sending a body.
TEST(HttpShutdown, StreamsEndAndRequestsInProgressFinish) {
  auto d = Daemon::start({"--memory"});
  HttpClient idle(d->port());
  EXPECT_EQ(idle.request("GET", "/health").status, 200);

  HttpClient stream(d->port());
  stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(stream.read_head().status, 200);

  // A request whose body is still on its way when the signal comes.
  HttpClient slow(d->port());
  std::string body = R"({"name":"late"})";
  // The length announces all 15 bytes, but only the first 5 are sent, so the daemon has to wait
  // for the other 10.
  slow.send(
      "POST /v1/databases HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  // Gives the daemon time to read the head, so that the request counts as begun when the signal
  // arrives.
  std::this_thread::sleep_for(200ms);

  d->signal(SIGTERM);
  // Waiting for this close first makes sure the shutdown is under way before the slow request
  // sends its remaining bytes.
  EXPECT_TRUE(idle.wait_closed(10s));
  auto last = stream.read_chunk(10s);
  // Fatal, because the next line reads through the optional.
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "");  // the stream's final chunk
  EXPECT_TRUE(stream.wait_closed(10s));

  slow.send(body.substr(5));
  auto r = slow.read_response();
  EXPECT_EQ(r.status, 201);
  // Tells the client not to reuse a connection that the stopping daemon will not serve again.
  EXPECT_EQ(r.header("connection"), "close");

  EXPECT_EQ(d->wait_exit(30s), 0);
  EXPECT_TRUE(d->wait_out("  [kelmd] goodbye\n", 5s));
}

}  // namespace
}  // namespace kelm::test

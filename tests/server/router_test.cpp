/*
 * Matches method and path pairs against the table from build_router() and compares what comes
 * back, without running a handler. A match carries a kind and, when the route is found, the
 * handler and its decoded path parameters; the second test reads the allow list of a path that
 * exists only under other methods. The last test checks parse_u64 on its own, down to the edges of
 * the 64-bit range.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include "server/routes.h"

namespace kelm::server {
namespace {

using Kind = Router::Match::Kind;

TEST(Router, TableMatches) {
  Router r = build_router();
  // Pins the table's size, so a route added or removed without a matching case below still fails
  // here.
  EXPECT_EQ(r.size(), 27u);
  struct Case {
    std::string method;
    std::string path;
    Kind kind;
    Handler handler;
    std::vector<std::string> params;
  };
  // Segments are split before decoding, so a%2Fb stays one parameter and becomes "a/b"; '+' is not
  // a space, and a stray '%' is kept. Fixed segments are compared undecoded: data%62ases is not
  // found. Numbers are checked but handed on as text, as "+12" shows.
  const Case cases[] = {
      {"GET", "/health", Kind::Found, health, {}},
      {"HEAD", "/health", Kind::Found, health, {}},
      {"GET", "/v1/databases", Kind::Found, list_databases, {}},
      {"POST", "/v1/databases", Kind::Found, create_database, {}},
      {"GET", "/v1/databases/shop", Kind::Found, get_database, {"shop"}},
      {"DELETE", "/v1/databases/shop", Kind::Found, drop_database, {"shop"}},
      {"GET", "/v1/databases/a%2Fb", Kind::Found, get_database, {"a/b"}},
      {"GET", "/v1/databases/a+b%20c", Kind::Found, get_database, {"a+b c"}},
      {"GET", "/v1/databases/100%", Kind::Found, get_database, {"100%"}},
      {"GET", "/v1/databases/d/rows/c/x%2Fy", Kind::Found, get_document, {"d", "c", "x/y"}},
      {"GET", "/v1/databases/d/roots/+12/verify", Kind::Found, root_verify, {"d", "+12"}},
      {"DELETE", "/v1/databases/d/subscribe/7", Kind::Found, unsubscribe_query, {"d", "7"}},
      {"GET",
       "/v1/databases/d/collections/c/tip",
       Kind::Found,
       tip_collection_database,
       {"d", "c"}},
      {"POST", "/v1/databases/d/checkpoint", Kind::Found, checkpoint, {"d"}},
      {"GET", "/nope", Kind::NotFound, nullptr, {}},
      {"GET", "/", Kind::NotFound, nullptr, {}},
      {"GET", "/health/", Kind::NotFound, nullptr, {}},
      {"GET", "/Health", Kind::NotFound, nullptr, {}},
      {"GET", "/v1/databases//", Kind::NotFound, nullptr, {}},
      {"GET", "/v1/data%62ases", Kind::NotFound, nullptr, {}},
      {"POST", "/health", Kind::MethodNotAllowed, nullptr, {}},
      {"HEAD", "/v1/databases/d/checkpoint", Kind::MethodNotAllowed, nullptr, {}},
      {"DELETE", "/v1/databases/d/subscribe/abc", Kind::BadParam, nullptr, {}},
      {"DELETE", "/v1/databases/d/subscribe/18446744073709551616", Kind::BadParam, nullptr, {}},
      {"GET", "/v1/databases/d/roots/-1/verify", Kind::BadParam, nullptr, {}},
      {"GET", "/v1/databases/%ff", Kind::BadParam, nullptr, {}},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    // The nullptr and empty lists of the other kinds are fillers and are not compared.
    if (c.kind == Kind::Found) {
      EXPECT_EQ(m.handler, c.handler) << c.path;
      EXPECT_EQ(m.params, c.params) << c.path;
    }
  }
}

// HEAD is listed wherever GET is, and a path with only POST gets neither.
TEST(Router, AllowNamesTheMethodsOfThePath) {
  Router r = build_router();
  EXPECT_EQ(r.match("PUT", "/v1/databases").allow, "GET,HEAD,POST");
  EXPECT_EQ(r.match("POST", "/v1/databases/x").allow, "GET,HEAD,DELETE");
  EXPECT_EQ(r.match("GET", "/v1/databases/x/put").allow, "POST");
  EXPECT_EQ(r.match("PATCH", "/v1/databases/x/root").allow, "GET,HEAD,POST");
}

TEST(Router, ParseU64) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+7"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // One past UINT64_MAX is refused, not wrapped to 0.
  EXPECT_FALSE(parse_u64("18446744073709551616"));
  EXPECT_FALSE(parse_u64(""));
  EXPECT_FALSE(parse_u64("+"));
  EXPECT_FALSE(parse_u64("1a"));
  EXPECT_FALSE(parse_u64("-1"));
}

}  // namespace
}  // namespace kelm::server

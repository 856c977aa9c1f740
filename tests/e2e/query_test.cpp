// The query route over real sockets.
#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/shape.h"

namespace kelm::test {
namespace {

TEST(Query, Route) {
  auto d = Daemon::start({"--memory"});
  auto post = [&](std::string_view target, std::string_view body) {
    return http(d->port(), "POST", target, body, kJson);
  };
  // An unknown database is answered before the query text is looked at.
  auto r = post("/v1/databases/shop/query", R"({"kelmql":""})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"database not found: shop"})");

  ASSERT_EQ(post("/v1/databases/shop/put", R"({"coll":"c","id":"a","doc":{"n":1}})").status, 200);
  ASSERT_EQ(post("/v1/databases/shop/put", R"({"coll":"c","id":"b","doc":{"n":2}})").status, 200);

  struct Case {
    std::string body;
    int status;
    std::string shape;  // "@H" stands for a hash; a trailing '*' makes it a prefix
  } cases[] = {
      {R"({"kelmql":"FROM c WHERE n = 2"})", 200,
       R"({"rows":[{"n":2,"_id":"b","_hash":"@H","_seq":2,"_coll":"c"}],"count":1,"seq":3,"head":"@H"})"},
      {R"({"kelmql":"FROM c WHERE n > 5"})", 200, R"({"rows":[],"count":0,"seq":3,"head":"@H"})"},
      // Leading white space reaches the query language unchanged; extra keys are ignored.
      {R"({"kelmql":" \n\tFROM c WHERE n = 1","limit":3})", 200,
       R"({"rows":[{"n":1,"_id":"a","_hash":"@H","_seq":1,"_coll":"c"}],"count":1,"seq":3,"head":"@H"})"},
      {R"({"kelmql":""})", 400, R"({"error":"kelmql is required"})"},
      {R"({"kelmql":" \t\r\n\u00a0\u3000"})", 400, R"({"error":"kelmql is required"})"},
      {R"({"kelmql":"FROM"})", 400, R"({"error":"KELMQL error: *)"},
      {R"({"kelmql":"SELECT nonsense"})", 400, R"({"error":"KELMQL error: *)"},
      {R"({"kelmql":5})", 422, "Failed to deserialize the JSON body into the target type: *"},
      {R"({})", 422, "Failed to deserialize the JSON body into the target type: *"},
      {R"(["FROM c WHERE n = 7"])", 200, R"({"rows":[],"count":0,"seq":3,"head":"@H"})"},
  };
  for (const Case& c : cases) {
    r = post("/v1/databases/shop/query", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.shape.back() == '*') {
      EXPECT_EQ(r.body.rfind(c.shape.substr(0, c.shape.size() - 1), 0), 0u) << r.body;
    } else {
      EXPECT_TRUE(matches_shape(r.body, c.shape)) << c.body << " " << r.body;
    }
  }
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
}  // namespace kelm::test

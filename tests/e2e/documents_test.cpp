// The document routes over real sockets: the put echo, cause resolution,
// row reads now and as of a sequence number, deletes, and their errors.
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/daemon.h"
#include "support/daemon_suite.h"
#include "support/http_client.h"
#include "support/shape.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

// The error reply for a write into an engine-owned collection.
std::string reserved_error(std::string_view coll) {
  // The raw strings keep each backslash, so the result is the JSON text as sent. coll is inserted
  // as it is and must not hold a quote or backslash itself.
  return R"({"error":"collection \")" + std::string(coll) +
         R"(\" is reserved: everything under \"_kelm\" is engine-owned, and letting a client )"
         R"(write there would let it forge the namespace the state root commits to"})";
}

// Each writing test uses a database name of its own (shop, causes, hist, dels), because the exact
// sequence numbers it checks would shift with writes from elsewhere. PutRefusals can share shop
// since all its writes are refused.
class Documents : public DaemonSuite<Documents> {
 protected:
  static HttpResponse put(std::string_view db, std::string_view body) {
    return req("POST", "/v1/databases/" + std::string(db) + "/put", body);
  }
  static json::value parse(const HttpResponse& r) { return json::parse(r.body); }
};

TEST_F(Documents, PutCreatesTheDatabaseAndEchoesTheNode) {
  auto r = put("shop", R"({"coll":"orders","id":"o1","doc":{"total":9.5,"b":[1,"x"],"a":null}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // matches_shape puts the text found at each @H here in order: h[0] is the node's hash, h[1] the
  // head. The document took number 1, and the outer seq is the next free one, 2.
  std::vector<std::string> h;
  // The new collection's record took sequence number 0.
  ASSERT_TRUE(matches_shape(
      r.body,
      R"({"ok":true,"doc":{"_id":"o1","_hash":"@H","_seq":1,"_coll":"orders","data":{"total":9.5,"b":[1,"x"],"a":null}},"seq":2,"head":"@H"})",
      &h))
      << r.body;

  // The read puts the document's own fields first and the underscore fields after them, where the
  // put echo nests the document under data. Reusing h shows that it is the very node just written.
  r = req("GET", "/v1/databases/shop/rows/orders/o1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"row":{"total":9.5,"b":[1,"x"],"a":null,"_id":"o1","_hash":")" + h[0] +
                        R"(","_seq":1,"_coll":"orders"},"seq":2,"head":")" + h[1] + R"("})");

  // A second version: the echo carries the new node, the counter moves by one.
  r = put(
      "shop",
      R"({"coll":"orders","id":"o1","doc":null,"valid_from":"2024-01-01","idem":"k","nonce":7})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(matches_shape(
      r.body,
      R"({"ok":true,"doc":{"_id":"o1","_hash":"@H","_seq":2,"_coll":"orders","data":null},"seq":3,"head":"@H"})"))
      << r.body;
  // A null document leaves a row of underscore fields only. valid_from shows up as _valid_from,
  // while idem and nonce do not appear.
  r = req("GET", "/v1/databases/shop/rows/orders/o1");
  EXPECT_TRUE(matches_shape(
      r.body,
      R"({"row":{"_id":"o1","_hash":"@H","_seq":2,"_coll":"orders","_valid_from":"2024-01-01"},"seq":3,"head":"@H"})"))
      << r.body;

  // The array form holds all eleven fields.
  r = put("shop", R"(["orders","o2",{"n":1},null,null,null,null,null,null,null,null])");
  EXPECT_EQ(r.status, 200) << r.body;
  r = put("shop", R"(["orders","o2",{"n":1}])");
  EXPECT_EQ(r.status, 422) << r.body;
}

TEST_F(Documents, CausesResolveSequenceNumbers) {
  auto r = put("causes", R"({"coll":"c","id":"root","doc":{}})");
  ASSERT_EQ(r.status, 200);
  // root took number 1, after the collection record's 0, so [1] in the cases below must turn into
  // this hash.
  const std::string root = parse(r).at("doc").at("_hash").as_string().c_str();

  // Only a non-negative integer written as one counts as a sequence number. 1.0 and 1e0 are
  // dropped although they equal 1, and -0 although 0 is in use; with every entry dropped, the row
  // has no causes.
  struct Case {
    std::string caused_by;
    std::string want;  // the row's "_caused_by", or "" when it has none
  } cases[] = {
      {"[1]", "[\"" + root + "\"]"},
      {"[1, 1]", "[\"" + root + "\",\"" + root + "\"]"},
      {"[\"" + root + "\"]", "[\"" + root + "\"]"},
      {"[999]", ""},  // written at no number: dropped, the write still succeeds
      {"[1.0, -1, -0, 1e0, true, null, [1], {}]", ""},
      {"null", ""},
      {"[]", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new id per case, d0 to d6, keeps causes stored by one case out of the next one's row.
    std::string id = "d" + std::to_string(i++);
    r = put("causes",
            R"({"coll":"c","id":")" + id + R"(","doc":{},"caused_by":)" + c.caused_by + "}");
    ASSERT_EQ(r.status, 200) << c.caused_by << " " << r.body;
    json::value row = parse(req("GET", "/v1/databases/causes/rows/c/" + id)).at("row");
    // A missing field becomes "" while an empty array would print as [] and fail, so a list with
    // nothing left must vanish from the row.
    const json::value* got = row.as_object().if_contains("_caused_by");
    EXPECT_EQ(got ? json::to_string(*got) : "", c.want) << c.caused_by;
  }

  // A string is handed to the write path as a hash and refused there.
  r = put("causes", R"({"coll":"c","id":"x","doc":{},"caused_by":["1"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind(R"({"error":")", 0), 0u) << r.body;
  EXPECT_EQ(parse(req("GET", "/v1/databases/causes/rows/c/x")).at("row"), nullptr);
}

TEST_F(Documents, PutRefusals) {
  // The status tells the kind of refusal: 400 for text that is not JSON or an unusable database
  // name, 422 for JSON of the wrong shape (a missing, mistyped or repeated field), 500 for a
  // reserved collection.
  struct Case {
    std::string db, body;
    int status;
    std::string want;  // exact body, or a prefix ending in '*'
  } cases[] = {
      {"shop", R"({"coll":"_kelm.collections","id":"a","doc":{}})", 500,
       reserved_error("_kelm.collections")},
      {"..", R"({"coll":"c","id":"a","doc":{}})", 400, R"({"error":"*)"},
      {"shop", R"({"coll":"c","id":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: *"},
      {"shop", R"({"coll":"c","id":"a","doc":{},"nonce":-1})", 422,
       "Failed to deserialize the JSON body into the target type: *"},
      {"shop", R"({"coll":"c","id":"a","doc":{},"confidence":"high"})", 422,
       "Failed to deserialize the JSON body into the target type: *"},
      {"shop", R"({"coll":"c","id":"a","doc":{},"coll":"d"})", 422,
       "Failed to deserialize the JSON body into the target type: *"},
      {"shop", R"({"coll":"c","id":"a","doc":{})", 400,
       "Failed to parse the request body as JSON: *"},
  };
  for (const Case& c : cases) {
    auto r = put(c.db, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.want.back() == '*') {
      EXPECT_EQ(r.body.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  // A refused database name creates nothing.
  EXPECT_EQ(req("GET", "/v1/databases/..").status, 404);
}

TEST_F(Documents, ReadNowAndAsOf) {
  ASSERT_EQ(put("hist", R"({"coll":"c","id":"d","doc":{"v":1}})").status, 200);  // seq 1
  ASSERT_EQ(put("hist", R"({"coll":"c","id":"d","doc":{"v":2}})").status, 200);  // seq 2
  auto del = req("DELETE", "/v1/databases/hist/rows/c/d");                       // seq 3
  ASSERT_EQ(del.status, 200);
  EXPECT_TRUE(matches_shape(del.body, R"({"ok":true,"seq":4,"head":"@H"})")) << del.body;

  // as_of=n shows the row as it stood after write n: 0 is the collection's record, so no document
  // yet, then come 1, 2 and the tombstone at 3. A number past the end, like 99, reads the present
  // state. A null row gives "null".
  auto v_at = [&](std::string_view query) -> std::string {
    json::value row =
        parse(req("GET", "/v1/databases/hist/rows/c/d" + std::string(query))).at("row");
    return row.is_null() ? "null" : json::to_string(row.at("v"));
  };
  EXPECT_EQ(v_at(""), "null");  // deleted now
  EXPECT_EQ(v_at("?as_of=0"), "null");
  EXPECT_EQ(v_at("?as_of=1"), "1");
  EXPECT_EQ(v_at("?as_of=2"), "2");
  EXPECT_EQ(v_at("?as_of=3"), "null");  // the tombstone's own number
  EXPECT_EQ(v_at("?as_of=99&other=x"), "null");
  EXPECT_EQ(v_at("?other=x&as_of=2"), "2");

  // Never written, or an unusable collection name: a null row, not an error.
  for (std::string_view target :
       {"/v1/databases/hist/rows/c/nope", "/v1/databases/hist/rows/%2E%2E/d",
        "/v1/databases/hist/rows/_kelm.roots/x"}) {
    auto r = req("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_TRUE(matches_shape(r.body, R"({"row":null,"seq":4,"head":"@H"})")) << r.body;
  }

  // The engine's own collections can be read.
  auto r = req("GET", "/v1/databases/hist/rows/_kelm.collections/c");
  // The collection's record is a row with the collection's name as its id, numbered 0 because it
  // is written before the first document.
  EXPECT_EQ(parse(r).at("row").at("_seq"), 0u) << r.body;

  // An empty or repeated as_of is refused too, not read as "now" or settled by taking one of the
  // two.
  for (std::string_view q : {"?as_of=-1", "?as_of=abc", "?as_of=", "?as_of=1&as_of=2"}) {
    r = req("GET", "/v1/databases/hist/rows/c/d" + std::string(q));
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }
  EXPECT_EQ(req("GET", "/v1/databases/nodb/rows/c/d").body,
            R"({"error":"database not found: nodb"})");
}

TEST_F(Documents, Delete) {
  ASSERT_EQ(put("dels", R"({"coll":"c","id":"a/b","doc":{}})").status, 200);
  // A percent-encoded slash stays inside the id.
  auto first = req("DELETE", "/v1/databases/dels/rows/c/a%2Fb");
  auto second = req("DELETE", "/v1/databases/dels/rows/c/a%2Fb");
  // The first delete writes a tombstone at 2, so seq becomes 3. The second finds no live row: ok
  // is false, and seq and head stay put.
  std::vector<std::string> h;
  EXPECT_TRUE(matches_shape(first.body, R"({"ok":true,"seq":3,"head":"@H"})", &h)) << first.body;
  EXPECT_EQ(second.body, R"({"ok":false,"seq":3,"head":")" + h[0] + R"("})");
  // A never written id answers exactly like one already deleted.
  EXPECT_EQ(req("DELETE", "/v1/databases/dels/rows/c/never").body, second.body);

  auto r = req("DELETE", "/v1/databases/dels/rows/_kelm.roots/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, reserved_error("_kelm.roots"));
  r = req("DELETE", "/v1/databases/nodb/rows/c/a");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"database not found: nodb"})");
}

TEST(DocumentsAuth, TokenIsCheckedAfterTheBody) {
  auto d = Daemon::start({"--memory", "--token", "t0k"});
  const Headers auth{{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  struct Case {
    std::string method, target, body;
  } routes[] = {
      {"POST", "/v1/databases/x/put", R"({"coll":"c","id":"a","doc":1})"},
      {"GET", "/v1/databases/x/rows/c/a", ""},
      {"DELETE", "/v1/databases/x/rows/c/a", ""},
      {"POST", "/v1/databases/x/batch", R"({"ops":[]})"},
      {"POST", "/v1/databases/x/query", R"({"kelmql":"FROM c"})"},
      {"POST", "/v1/databases/x/subscribe", R"({"kelmql":"FROM c"})"},
      {"DELETE", "/v1/databases/x/subscribe/1", ""},
  };
  for (const Case& c : routes) {
    auto r = http(d->port(), c.method, c.target, c.body, kJson);
    EXPECT_EQ(r.status, 401) << c.target;
    EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
    // The same call with a broken body and still no token must give 400, which proves that the
    // body is parsed before the token is looked at. Routes without a body have nothing to break.
    if (!c.body.empty()) {
      EXPECT_EQ(http(d->port(), c.method, c.target, "{", kJson).status, 400);
    }
  }
  // The query string is checked before the token as well.
  EXPECT_EQ(http(d->port(), "GET", "/v1/databases/x/rows/c/a?as_of=z", "", {}).status, 400);
  // The first route succeeds once the header is there, so its 401 came from the token alone.
  auto r = http(d->port(), "POST", "/v1/databases/x/put", routes[0].body, auth);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
}  // namespace kelm::test

// The link, index and natural-language routes over real sockets: link
// answers and their error order, index kinds, and the fixed planner answer.
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/daemon.h"
#include "support/daemon_suite.h"
#include "support/http_client.h"
#include "support/shape.h"

namespace kelm::test {
namespace {

class Links : public DaemonSuite<Links> {
 public:
  // Public because DaemonSuite gets this class as its template argument, and a base could not read
  // a protected member of it.
  static constexpr bool kInMemory = true;

 protected:
  // Always sends the JSON content type, so a refusal in these tests concerns the body or the
  // database and not the header.
  static HttpResponse post(std::string_view target, std::string_view body) {
    return http(port(), "POST", target, body, kJson);
  }
  // Also the way databases come into being here: the tests write to g, le and ix without creating
  // them first. The texts are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  static HttpResponse put(std::string_view db, std::string_view coll, std::string_view id) {
    std::string body = R"({"coll":")" + std::string(coll) + R"(","id":")" + std::string(id) +
                       R"(","doc":{"n":1}})";
    auto r = post("/v1/databases/" + std::string(db) + "/put", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  }
  // Needs an existing database, as the 404 answer carries an error and no seq.
  static uint64_t seq_of(std::string_view db) {
    auto r = http(port(), "GET", "/v1/databases/" + std::string(db));
    return json::parse(r.body).as_object().at("seq").as_uint64();
  }
};

TEST_F(Links, LinkAnswersTheTextsAsSentAndAdvancesTheCounter) {
  put("g", "users", "1");
  put("g", "users", "2");
  // Taken after both puts, so the differences below come from the links alone. With a value of 4,
  // the first link answers 6 and the second 7.
  const uint64_t before = seq_of("g");
  auto r = post("/v1/databases/g/link", R"({"frm":"users:1","rel":"follows","to":"users:2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The first link also registers its collection: two numbers spent.
  std::string want = R"({"ok":true,"frm":"users:1","rel":"follows","to":"users:2","seq":)" +
                     std::to_string(before + 2) + R"(,"head":"@H"})";
  // Compared by shape because of the head, whose value the test cannot know beforehand; "@H" takes
  // its place. Everything else, seq included, is spelled out.
  EXPECT_TRUE(matches_shape(r.body, want)) << r.body;

  r = post("/v1/databases/g/link", R"({"frm":"users:2","rel":"follows","to":"users:1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Just one number more this time, as the collection is already registered.
  EXPECT_EQ(json::parse(r.body).as_object().at("seq").as_uint64(), before + 3);
}

TEST_F(Links, LinkErrors) {
  put("le", "users", "1");
  put("le", "users", "gone");
  // A row that was written and then deleted must be reported like one that never existed. Fatal,
  // since the third case would otherwise link from a live row.
  ASSERT_EQ(http(port(), "DELETE", "/v1/databases/le/rows/users/gone").status, 200);
  struct Case {
    std::string_view db;
    std::string_view body;
    int status;
    std::string_view answer;
  } cases[] = {
      // The source's format is checked first, then the target's, then lookups.
      {"le", R"({"frm":"nocolon","rel":"r","to":"alsono"})", 400,
       R"({"error":"link frm must be 'coll:id', got: nocolon"})"},
      {"le", R"({"frm":"users:missing","rel":"r","to":"alsono"})", 400,
       R"({"error":"link to must be 'coll:id', got: alsono"})"},
      {"le", R"({"frm":"users:gone","rel":"r","to":"users:1"})", 400,
       R"({"error":"link: frm not found: users:gone"})"},
      {"le", R"({"frm":"users:1","rel":"r","to":"users:nope"})", 400,
       R"({"error":"link: to not found: users:nope"})"},
      {"never_opened", R"({"frm":"a:1","rel":"r","to":"a:2"})", 404,
       R"({"error":"database not found: never_opened"})"},
  };
  // Rows with two faults show the order of the checks: in the first both ends are malformed and
  // only frm is reported; in the second frm is missing from the data, yet the malformed to wins.
  for (const Case& c : cases) {
    // never_opened has no counter to read, so it is left out of the comparison.
    const uint64_t before = c.status == 404 ? 0 : seq_of(c.db);
    auto r = post("/v1/databases/" + std::string(c.db) + "/link", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    if (c.status != 404) {
      // No link has succeeded in le, so its first one would still have to register the collection.
      // Doing that before the checks were over would show up here as a changed seq.
      EXPECT_EQ(seq_of(c.db), before) << "nothing written for " << c.body;
    }
  }
  // The route never creates a database.
  EXPECT_EQ(http(port(), "GET", "/v1/databases/never_opened").status, 404);
}

TEST_F(Links, IndexKinds) {
  put("ix", "items", "a");
  // A missing kind and a null one both mean eq. Indexing the same field again, or with another
  // kind, is accepted, and the kind is case-sensitive: EQ is refused.
  struct Case {
    std::string_view body;
    int status;
    std::string_view answer;
  } cases[] = {
      {R"({"coll":"items","field":"n"})", 200,
       R"({"ok":true,"coll":"items","field":"n","kind":"eq"})"},
      {R"({"coll":"items","field":"n","kind":null})", 200,
       R"({"ok":true,"coll":"items","field":"n","kind":"eq"})"},
      {R"({"coll":"items","field":"n","kind":"sorted"})", 200,
       R"({"ok":true,"coll":"items","field":"n","kind":"sorted"})"},
      // Names are not checked; such an index simply stays empty.
      {R"({"coll":"a/b","field":"x.y"})", 200,
       R"({"ok":true,"coll":"a/b","field":"x.y","kind":"eq"})"},
      {R"({"coll":"items","field":"n","kind":"EQ"})", 400, R"({"error":"unknown index kind: EQ"})"},
      {R"({"coll":"items","field":"n","kind":"range"})", 400,
       R"({"error":"unknown index kind: range"})"},
  };
  for (const Case& c : cases) {
    auto r = post("/v1/databases/ix/index", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // coll is required, and its absence is a 422. With a complete body an unknown database gives
  // 404.
  EXPECT_EQ(post("/v1/databases/ix/index", R"({"field":"n"})").status, 422);
  EXPECT_EQ(post("/v1/databases/nodb/index", R"({"coll":"c","field":"n"})").status, 404);
}

TEST_F(Links, CastIsAlwaysUnavailable) {
  const std::string_view kAnswer =
      R"({"error":"this kelmd was built without the `cast` feature; rebuild with --features cast to enable natural-language planning"})";
  // The last body is the array form: prompt first, then execute. not_open was never created, so
  // the 501 comes without looking the database up.
  for (std::string_view body :
       {R"({"prompt":"list users"})", R"({"prompt":"x","execute":true})", R"(["x",false])"}) {
    auto r = post("/v1/databases/not_open/cast", body);
    EXPECT_EQ(r.status, 501) << body;
    EXPECT_EQ(r.body, kAnswer) << body;
  }
  // The body is still checked before the fixed answer: prompt is required, and execute must be a
  // boolean, not a string.
  EXPECT_EQ(post("/v1/databases/x/cast", R"({"execute":true})").status, 422);
  EXPECT_EQ(post("/v1/databases/x/cast", R"({"prompt":"x","execute":"yes"})").status, 422);
}

// Runs its own daemon, as the token is set when the daemon starts.
TEST(LinksAuth, TokenCheckedAfterTheBody) {
  auto d = Daemon::start({"--memory", "--token", "s3cret"});
  const Headers bearer{{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}};
  // The body is valid, so the missing token decides, and it does so ahead of the 501 that the same
  // request gets with the token.
  auto r = http(d->port(), "POST", "/v1/databases/x/cast", R"({"prompt":"p"})", kJson);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
  EXPECT_EQ(http(d->port(), "POST", "/v1/databases/x/cast", R"({"prompt":"p"})", bearer).status,
            501);
  // Neither request carries a token. Without coll the body fails first with 422; once it is
  // complete the answer is 401, and not 404 although x does not exist. The order is body, token,
  // database.
  EXPECT_EQ(http(d->port(), "POST", "/v1/databases/x/index", R"({"field":"n"})", kJson).status,
            422);
  EXPECT_EQ(
      http(d->port(), "POST", "/v1/databases/x/index", R"({"coll":"c","field":"n"})", kJson).status,
      401);
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
}  // namespace kelm::test

// The batch route over real sockets: puts first in one block of sequence
// numbers, deletes after them, one result per operation in list order.
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/daemon.h"
#include "support/daemon_suite.h"
#include "support/http_client.h"
#include "support/shape.h"

namespace kelm::test {
namespace {

class Batch : public DaemonSuite<Batch> {
 public:
  static constexpr bool kInMemory = true;

 protected:
  static HttpResponse batch(std::string_view db, std::string_view body) {
    return http(port(), "POST", "/v1/databases/" + std::string(db) + "/batch", body, kJson);
  }
  static json::value row(std::string_view db, std::string_view coll, std::string_view id) {
    auto r = http(
        port(), "GET",
        "/v1/databases/" + std::string(db) + "/rows/" + std::string(coll) + "/" + std::string(id));
    return json::parse(r.body).at("row");
  }
};

TEST_F(Batch, ResultsInListOrder) {
  auto r = batch("b1", R"({"ops":[
      {"op":"delete","coll":"c","id":"d"},
      {"op":"PUT","coll":"c","id":"d","doc":{"v":1}},
      {"op":"remove","coll":"c","id":"x"},
      {"op":"Put","coll":"c","id":"e"},
      {"op":" put","coll":"c","id":"y"},
      {"op":"DEL","coll":"c","id":"never"},
      {"op":"put","coll":"c","id":"f","doc":null,"valid_from":"2020"}
    ]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Sequence number 0 is the new collection's record; the three puts follow
  // in one block; the delete of d runs after them and takes number 4.
  EXPECT_TRUE(matches_shape(
      r.body, R"({"results":[{"op":"del","id":"d","ok":true},)"
              R"({"op":"put","id":"d","seq":1,"hash":"@H"},)"
              R"({"op":"unknown","error":"unknown op"},)"
              R"({"op":"put","id":"e","seq":2,"hash":"@H"},)"
              R"({"op":"unknown","error":"unknown op"},)"
              R"({"op":"del","id":"never","ok":false},)"
              R"({"op":"put","id":"f","seq":3,"hash":"@H"}],"count":7,"seq":5,"head":"@H"})"))
      << r.body;

  EXPECT_TRUE(row("b1", "c", "d").is_null());
  // An absent or null doc stores an empty object; valid_from is not read.
  json::value e = row("b1", "c", "e");
  EXPECT_EQ(json::to_string(e.at("_seq")), "2");
  json::value f = row("b1", "c", "f");
  EXPECT_FALSE(f.as_object().contains("_valid_from"));
  for (const json::value& v : {e, f}) {
    EXPECT_EQ(v.as_object().size(), 4u) << json::to_string(v);  // _id _hash _seq _coll only
  }
}

TEST_F(Batch, EmptyAndArrayForms) {
  auto r = batch("b2", R"({"ops":[]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"results":[],"count":0,"seq":0,"head":""})");
  // The database was created all the same.
  EXPECT_EQ(http(port(), "GET", "/v1/databases/b2").status, 200);

  r = batch("b2", R"([[["put","c","a",{"n":1},null],{"op":"del","coll":"c","id":"a"}]])");
  EXPECT_TRUE(matches_shape(
      r.body,
      R"({"results":[{"op":"put","id":"a","seq":1,"hash":"@H"},{"op":"del","id":"a","ok":true}],"count":2,"seq":3,"head":"@H"})"))
      << r.body;

  for (std::string_view body :
       {R"({})", R"({"ops":{}})", R"({"ops":[{"coll":"c"}]})", R"({"ops":[{"op":1}]})",
        R"({"ops":[{"op":"put","doc":1,"doc":2}]})"}) {
    r = batch("b2", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u)
        << r.body;
  }
}

TEST_F(Batch, RefusedPutStopsEverything) {
  ASSERT_EQ(batch("b3", R"({"ops":[{"op":"put","coll":"c","id":"keep"}]})").status, 200);
  // A put without a collection refuses the whole batch: the delete listed
  // before it does not run either.
  auto r = batch(
      "b3",
      R"({"ops":[{"op":"del","coll":"c","id":"keep"},{"op":"put","id":"x"},{"op":"put","coll":"c","id":"y"}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"collection name is empty"})");
  EXPECT_FALSE(row("b3", "c", "keep").is_null());
  EXPECT_TRUE(row("b3", "c", "y").is_null());

  // A failing delete is only its own result.
  r = batch(
      "b3",
      R"({"ops":[{"op":"delete"},{"op":"delete","coll":"_kelm.roots","id":"r"},{"op":"put","coll":"c","id":"z"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value results = json::parse(r.body).at("results");
  EXPECT_EQ(json::to_string(results.at(0)),
            R"({"op":"del","id":"","error":"collection name is empty"})");
  EXPECT_EQ(results.at(1).at("error").as_string().subview().substr(0, 40),
            R"(collection "_kelm.roots" is reserved: ev)");
  EXPECT_EQ(results.at(2).at("op"), "put");
}

TEST_F(Batch, OneDocumentTwice) {
  auto r = batch(
      "b4",
      R"({"ops":[{"op":"put","coll":"c","id":"a","doc":{"v":1}},{"op":"put","coll":"c","id":"a","doc":{"v":2}}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Applied in list order: the later item is the current version, and the
  // earlier one stays reachable as of its own number.
  EXPECT_EQ(json::to_string(row("b4", "c", "a").at("v")), "2");
  auto past = http(port(), "GET", "/v1/databases/b4/rows/c/a?as_of=1");
  EXPECT_EQ(json::to_string(json::parse(past.body).at("row").at("v")), "1");

  // Causes resolve against what was written before the batch.
  r = batch("b4", R"({"ops":[{"op":"put","coll":"c","id":"b","caused_by":[1,2.0,99]}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::to_string(row("b4", "c", "b").at("_caused_by")),
            "[" + json::to_string(json::parse(past.body).at("row").at("_hash")) + "]");
}

TEST_F(Batch, RefusedDatabaseName) {
  auto r = batch("%20x", R"({"ops":[]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind(R"({"error":"collection name \" x\" )", 0), 0u) << r.body;
}

}  // namespace
}  // namespace kelm::test

// Links between documents: the link document, its refusals, and the
// neighbour lookup that follows links to the current version of each target.
#include "engine/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"

namespace kelm::db {
namespace {

using store::Node;

json::value doc(std::string_view text) {
  return json::parse(text);
}

std::vector<std::string> ids_of(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.coll + "/" + n.id);
  return out;
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"1", "2", "3", "a:b"}) db->put("users", id, doc("{}"));
    db->put("teams", "t", doc("{}"));
  }
  std::shared_ptr<Db> db = Db::in_memory();
};

TEST_F(Links, WritesTheLinkDocument) {
  const Node n = db->link("users:1", "follows", "users:2");
  EXPECT_EQ(n.coll, "__links__");
  EXPECT_EQ(n.id, "users:1|follows|users:2");
  EXPECT_EQ(json::to_string(n.data), R"({"_from":"users:1","_rel":"follows","_to":"users:2"})");
  EXPECT_FALSE(n.prev.has_value());
  EXPECT_EQ(db->collections(), (std::vector<std::string>{"__links__", "teams", "users"}));

  // The same three parts again: a new version of the same document.
  const Node again = db->link("users:1", "follows", "users:2");
  EXPECT_EQ(again.id, n.id);
  EXPECT_EQ(again.prev, n.hash);

  // The id may hold further colons; the relation may be empty.
  EXPECT_EQ(db->link("users:a:b", "", "teams:t").id, "users:a:b||teams:t");
}

TEST_F(Links, Refusals) {
  struct Case {
    const char* frm;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"users1", "users2", "link frm must be 'coll:id', got: users1"},
      {"users:1", "users2", "link to must be 'coll:id', got: users2"},
      {"users:", "users:2", "link: frm not found: users:"},
      {":1", "users:2", "link: frm not found: :1"},
      {"../x:1", "users:2", "link: frm not found: ../x:1"},
      {"users:9", "users:2", "link: frm not found: users:9"},
      {"users:1", "users:9", "link: to not found: users:9"},
  };
  const uint64_t before = db->next_seq();
  for (const Case& c : cases) {
    try {
      db->link(c.frm, "r", c.to);
      ADD_FAILURE() << c.frm << " -> " << c.to << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(db->next_seq(), before);
}

TEST_F(Links, NeighborsFollowCurrentTargets) {
  db->link("users:1", "follows", "users:3");
  db->link("users:1", "follows", "users:2");
  db->link("users:1", "follows", "teams:t");
  db->link("users:1", "Follows", "users:2");  // other relation
  db->link("users:2", "follows", "users:1");  // other source
  db->link("users:3", "likes", "users:2");
  // Client-written link documents: a target without a colon, a second link
  // reaching users:2 under another id, and a non-text _to.
  db->put("__links__", "x1", doc(R"({"_from":"users:1","_rel":"follows","_to":"users2"})"));
  db->put("__links__", "x2", doc(R"({"_from":"users:1","_rel":"follows","_to":"users:2"})"));
  db->put("__links__", "x3", doc(R"({"_from":"users:1","_rel":"follows","_to":5})"));
  db->put("__links__", "x4", doc(R"(["users:1","follows","users:2"])"));

  db->put("users", "2", doc(R"({"v":2})"));  // the link follows the new version
  db->del("users", "3");                     // and skips a deleted target

  const std::vector<Node> got = db->neighbors("users:1", "follows");
  EXPECT_EQ(ids_of(got), (std::vector<std::string>{"teams/t", "users/2", "users/2"}));
  EXPECT_EQ(json::to_string(got[1].data), R"({"v":2})");

  EXPECT_TRUE(db->neighbors("users:1", "FOLLOWS").empty());
  EXPECT_TRUE(db->neighbors("users:9", "follows").empty());
  EXPECT_EQ(ids_of(db->neighbors("users:3", "likes")), (std::vector<std::string>{"users/2"}));
}

}  // namespace
}  // namespace kelm::db

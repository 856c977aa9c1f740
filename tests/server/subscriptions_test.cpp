#include "server/subscriptions.h"

#include <gtest/gtest.h>

#include "engine/db.h"
#include "server/config.h"
#include "server/manager.h"

namespace kelm::server {
namespace {

using Poll = Receiver::Poll;

struct Fixture {
  Fixture() {
    ServerConfig c;
    c.memory = true;
    manager.emplace(c, Sender(512));
  }
  std::optional<Manager> manager;
  std::shared_ptr<db::Db> db = db::Db::in_memory();

  Manager& m() { return *manager; }
  void put(std::string_view id, std::string_view doc) { db->put("c", id, json::parse(doc)); }
  void notify() { m().notify_subscribers("shop", *db); }
};

// Every message the receiver holds now.
std::vector<std::string> drain(Receiver& rx) {
  std::vector<std::string> out;
  std::string m;
  while (rx.try_recv(m) == Poll::Message) out.push_back(m);
  return out;
}

// Drops the volatile node keys so that expected events stay readable.
std::string rows_of(const std::string& event) {
  json::value v = json::parse(event);
  std::string out;
  for (const auto& row : v.at("rows").as_array()) {
    if (!out.empty()) out += ',';
    out += json::to_string(row.at("_id")) + ":" + json::to_string(row.at("n"));
  }
  return out;
}

TEST(Subscriptions, EventsFollowResultChanges) {
  Fixture f;
  f.put("a", R"({"n":1})");
  NewSubscription s = subscribe(f.m(), "shop", *f.db, "FROM c WHERE n > 0");
  EXPECT_EQ(s.id, 1u);

  auto got = drain(s.events);
  ASSERT_EQ(got.size(), 1u);
  json::value first = json::parse(got[0]);
  const std::string row = json::to_string(first.at("rows").at(0));
  EXPECT_EQ(got[0], R"({"sub_id":1,"db":"shop","kelmql":"FROM c WHERE n > 0","rows":[)" + row +
                        R"(],"count":1,"event":"initial"})");

  // A write outside the result changes nothing: no event.
  f.put("b", R"({"n":0})");
  f.notify();
  EXPECT_TRUE(drain(s.events).empty());

  // A write inside it sends one change event, without the "event" key.
  f.put("c", R"({"n":2})");
  f.notify();
  got = drain(s.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rows_of(got[0]), R"("a":1,"c":2)");
  EXPECT_EQ(got[0].find("\"event\""), std::string::npos);
  EXPECT_EQ(got[0].rfind(R"({"sub_id":1,"db":"shop","kelmql":"FROM c WHERE n > 0","rows":[)", 0),
            0u);
  EXPECT_NE(got[0].find(R"(],"count":2})"), std::string::npos);

  // Re-running without a write sends nothing either.
  f.notify();
  EXPECT_TRUE(drain(s.events).empty());
}

TEST(Subscriptions, EmptyResultHasItsOwnSnapshot) {
  Fixture f;
  NewSubscription s = subscribe(f.m(), "shop", *f.db, "FROM c");
  auto got = drain(s.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            R"({"sub_id":1,"db":"shop","kelmql":"FROM c","rows":[],"count":0,"event":"initial"})");
  f.notify();
  EXPECT_TRUE(drain(s.events).empty());
}

TEST(Subscriptions, IdsComeFromOneCounter) {
  Fixture f;
  EXPECT_EQ(subscribe(f.m(), "a", *f.db, "FROM c").id, 1u);
  EXPECT_EQ(subscribe(f.m(), "b", *f.db, "FROM c").id, 2u);
  EXPECT_EQ(subscribe(f.m(), "a", *f.db, "FROM c").id, 3u);
}

TEST(Subscriptions, FailingQueryStaysRegisteredAndNeverSends) {
  Fixture f;
  NewSubscription s = subscribe(f.m(), "shop", *f.db, "FROM");
  EXPECT_TRUE(drain(s.events).empty());
  f.put("a", R"({"n":1})");
  f.notify();
  EXPECT_TRUE(drain(s.events).empty());
  EXPECT_EQ(f.m().subscriptions->size(), 1u);
}

TEST(Subscriptions, OnlyTheNamedDatabaseIsRerun) {
  Fixture f;
  NewSubscription other = subscribe(f.m(), "other", *f.db, "FROM c");
  std::optional<NewSubscription> gone = subscribe(f.m(), "other", *f.db, "FROM c");
  gone.reset();  // a re-run of "other" would drop this one
  drain(other.events);
  f.put("a", R"({"n":1})");
  f.notify();  // "shop"
  EXPECT_TRUE(drain(other.events).empty());
  EXPECT_EQ(f.m().subscriptions->size(), 2u);
  f.m().notify_subscribers("other", *f.db);
  EXPECT_EQ(drain(other.events).size(), 1u);
  EXPECT_EQ(f.m().subscriptions->size(), 1u);
}

// Results are compared as they would be written: an aggregate that keeps its
// number but changes its written form (3 -> 3.0) is a change; one that keeps
// both is not.
TEST(Subscriptions, ChangeMeansAChangedText) {
  Fixture f;
  f.put("a", R"({"n":1})");
  f.put("b", R"({"n":2})");
  NewSubscription sum = subscribe(f.m(), "shop", *f.db, "FROM c SUM n");
  NewSubscription count = subscribe(f.m(), "shop", *f.db, "FROM c COUNT");
  EXPECT_NE(drain(sum.events).at(0).find(R"("rows":[{"count":2,"sum_n":3,"value":3}])"),
            std::string::npos);
  drain(count.events);
  f.put("a", R"({"n":1.5})");
  f.put("b", R"({"n":1.5})");
  f.notify();
  auto got = drain(sum.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("rows":[{"count":2,"sum_n":3.0,"value":3.0}])"), std::string::npos);
  EXPECT_TRUE(drain(count.events).empty());
}

TEST(Subscriptions, UnsubscribeEndsTheStream) {
  Fixture f;
  NewSubscription s = subscribe(f.m(), "shop", *f.db, "FROM c");
  EXPECT_FALSE(unsubscribe(f.m(), "other", s.id));  // only that exact name and id
  EXPECT_TRUE(unsubscribe(f.m(), "shop", s.id));
  EXPECT_FALSE(unsubscribe(f.m(), "shop", s.id));
  std::string m;
  EXPECT_EQ(s.events.try_recv(m), Poll::Message);  // what was held is still delivered
  EXPECT_EQ(s.events.try_recv(m), Poll::Closed);
}

TEST(Subscriptions, ClosedStreamIsDroppedAtTheNextWrite) {
  Fixture f;
  std::optional<NewSubscription> s = subscribe(f.m(), "shop", *f.db, "FROM c");
  NewSubscription kept = subscribe(f.m(), "shop", *f.db, "FROM c");
  EXPECT_EQ(f.m().subscriptions->size(), 2u);
  s.reset();  // the client went away
  f.put("a", R"({"n":1})");
  f.notify();
  EXPECT_EQ(f.m().subscriptions->size(), 1u);
  EXPECT_TRUE(f.m().subscriptions->contains(std::pair<std::string, uint64_t>("shop", kept.id)));
  EXPECT_EQ(drain(kept.events).size(), 2u);  // initial and change
}

}  // namespace
}  // namespace kelm::server

// History reads (versions as of a sequence number, deleted ids, the history
// floor), collection and index reads, ordered reads, and index creation.
#include "engine/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "engine/root.h"
#include "support/db_internals.h"
#include "support/index_exact.h"
#include "support/tempdir.h"

namespace kelm::db {
namespace {

using json::value;
using store::Node;

value doc(std::string_view text) {
  return json::parse(text);
}
// Gives the number taken by the latest write. The tests use it right after a delete, before
// another write moves the counter on.
uint64_t last_seq(const Db& db) {
  return db.next_seq() - 1;
}

// Keeps the order of the nodes, so comparing the result checks the ordering as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

// The value of data.v of the version found, or -1 for none.
int64_t version_at(const Db& db, std::string_view coll, std::string_view id, uint64_t s) {
  std::optional<Node> n = db.get_as_of(coll, id, s);
  // The tests store v from 1 upwards, so -1 can't be mistaken for a real version.
  if (!n) return -1;
  return n->data.at("v").to_number<int64_t>();
}

using test::expect_index_exact;

TEST(HistoryAsOf, VersionsDeletesAndRecreation) {
  auto db = Db::in_memory();
  // Uses up a sequence number on another document. That way s2 - 1 is a point at which c/d itself
  // didn't change, and the read has to fall back to the version before it.
  auto bump = [&] { db->put("filler", "x", doc("{}")); };
  db->put("filler", "x", doc("{}"));
  const uint64_t s1 = db->put("c", "d", doc(R"({"v":1})")).seq;
  bump();
  const uint64_t s2 = db->put("c", "d", doc(R"({"v":2})")).seq;
  bump();
  ASSERT_TRUE(db->del("c", "d"));
  const uint64_t s_del = last_seq(*db);
  bump();
  const uint64_t s3 = db->put("c", "d", doc(R"({"v":3})")).seq;
  // The re-created document doesn't link to its earlier life, so following prev from the live node
  // can't reach versions 1 and 2. The reads below must find them all the same.
  EXPECT_FALSE(db->store().read(*db->ids().get("c", "d")).prev.has_value());

  struct Case {
    uint64_t at;
    int64_t want;
  };
  // A write or delete counts from its own number on: s_del - 1 still reads 2, while s_del reads
  // nothing. The gap lasts until s3, and the largest possible number reads the newest state.
  const Case recreated[] = {
      {s1 - 1, -1}, {s1, 1},        {s2 - 1, 1},
      {s2, 2},      {s_del - 1, 2}, {s_del, -1},
      {s3 - 1, -1}, {s3, 3},        {std::numeric_limits<uint64_t>::max(), 3},
  };
  for (const Case& c : recreated) EXPECT_EQ(version_at(*db, "c", "d", c.at), c.want) << c.at;

  // A second delete keeps the first life reachable, and so does a third life.
  ASSERT_TRUE(db->del("c", "d"));
  const uint64_t s_del2 = last_seq(*db);
  // Only the end of the history differs from the table above: s_del2 - 1 reads 3, and the largest
  // number now finds a deleted document instead of version 3.
  const Case deleted_again[] = {
      {s1 - 1, -1},    {s1, 1},      {s2, 2},
      {s_del, -1},     {s3, 3},      {s3 - 1, -1},
      {s_del2 - 1, 3}, {s_del2, -1}, {std::numeric_limits<uint64_t>::max(), -1},
  };
  for (const Case& c : deleted_again) EXPECT_EQ(version_at(*db, "c", "d", c.at), c.want) << c.at;
  const uint64_t s4 = db->put("c", "d", doc(R"({"v":4})")).seq;
  for (const Case& c : deleted_again) {
    // Leaves out the entry for the largest number, which the fourth life now answers with 4
    // instead of -1.
    if (c.at < s4) {
      EXPECT_EQ(version_at(*db, "c", "d", c.at), c.want) << c.at;
    }
  }
  EXPECT_EQ(version_at(*db, "c", "d", s4), 4);

  // Unknown names and names that no collection can have both read as no version, without an
  // exception.
  for (auto [coll, id] : {std::pair{"c", "nope"}, {"nope", "d"}, {"../c", "d"}, {"", "d"}})
    EXPECT_FALSE(db->get_as_of(coll, id, 100).has_value()) << coll << "/" << id;
}

TEST(HistoryAsOf, WalkBackToStopsAtTheFirstOldEnoughVersion) {
  auto db = Db::in_memory();
  const Node a = db->put("c", "d", doc(R"({"v":1})"));
  const Node b = db->put("c", "d", doc(R"({"v":2})"));
  // The bound is inclusive: b.seq gives b itself, one less falls back to a, and a number below
  // a.seq runs off the start of the chain.
  EXPECT_EQ(db->walk_back_to(b.hash, b.seq)->hash, b.hash);
  EXPECT_EQ(db->walk_back_to(b.hash, b.seq - 1)->hash, a.hash);
  EXPECT_FALSE(db->walk_back_to(b.hash, a.seq - 1).has_value());
  // A well-formed hash that belongs to no object and a text that isn't a hash end the same way,
  // with no node.
  EXPECT_FALSE(db->walk_back_to(std::string(64, 'a'), 100).has_value());
  EXPECT_FALSE(db->walk_back_to("not a hash", 100).has_value());
}

TEST(HistoryIds, LiveAndDeletedOnceEach) {
  auto db = Db::in_memory();
  // Written out of order, so the sorted results below can't come from insertion order. Afterwards
  // z is only deleted, while d is both live and once deleted and must still be listed once.
  for (const char* id : {"b", "a", "z", "d"}) db->put("c", id, doc("{}"));
  db->del("c", "z");
  db->del("c", "d");
  db->put("c", "d", doc("{}"));  // deleted and re-created
  EXPECT_EQ(db->list_ids_including_deleted("c"), (std::vector<std::string>{"a", "b", "d", "z"}));
  EXPECT_EQ(ids_of(db->list("c")), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(db->list_ids_including_deleted("empty").empty());
  EXPECT_TRUE(db->list("a/b").empty());
}

TEST(HistoryFloor, OnlyAnUnsignedIntegerCounts) {
  struct Case {
    const char* data;
    uint64_t want;
  };
  // The whole unsigned 64-bit range counts, but 3.0 doesn't, although it is a whole number. Any
  // other shape reads as 0, the same as having no floor document.
  const Case cases[] = {
      {R"({"floor":10})", 10},
      {R"({"floor":18446744073709551615})", std::numeric_limits<uint64_t>::max()},
      {R"({"floor":-1})", 0},
      {R"({"floor":3.0})", 0},
      {R"({"floor":"5"})", 0},
      {R"({"other":5})", 0},
      {R"([5])", 0},
  };
  auto db = Db::in_memory();
  EXPECT_EQ(db->history_floor(), 0u);
  for (const Case& c : cases) {
    // Each case overwrites the same document, so the floor must follow every write: -1 comes right
    // after the largest value and has to bring it back to 0.
    db->put_unchecked(kMeta, kHistoryFloorId, doc(c.data));
    EXPECT_EQ(db->history_floor(), c.want) << c.data;
  }
}

// A database in a folder whose objects can be removed from under it. Without
// a node cache, so that every read goes to the files.
class HistoryOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Options options;
    options.node_cache_bytes = 0;
    db = Db::open(dir.path() / "db", options);
    // These tests don't run the cold scan, so the database is marked ready by hand.
    db::DbInternals::set_ready(*db, true);
  }
  // Deletes only the object's file. Index entries and ids that point to it stay, which is the
  // state the test wants to read through.
  void lose(const Node& n) { std::filesystem::remove(db->store().loose_path(n.hash)); }

  // Declared before db, so it is destroyed after it and the folder outlives the database's last
  // use of it.
  test::TempDir dir;
  std::shared_ptr<Db> db;
};

TEST_F(HistoryOnDisk, UnreadableObjectsArePassedOver) {
  db->put("c", "a", doc(R"({"k":1})"));
  const Node b1 = db->put("c", "b", doc(R"({"k":1})"));
  const Node b2 = db->put("c", "b", doc(R"({"k":2})"));
  const Node gone = db->put("c", "gone", doc(R"({"k":1})"));
  // Created between the writes on purpose: "gone" enters the index by the initial fill and "late"
  // by a write that follows, so lost objects of both kinds are covered.
  db->create_sorted_index("c", "k");
  const Node late = db->put("c", "late", doc(R"({"k":1})"));
  lose(gone);
  lose(late);
  lose(b1);

  EXPECT_EQ(ids_of(db->list("c")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db->get_as_of("c", "b", b2.seq)->hash, b2.hash);
  // The newest version of b is still readable, but the one that was current at b1.seq is lost. The
  // answer is then nothing, not a neighbouring version.
  EXPECT_FALSE(db->get_as_of("c", "b", b1.seq).has_value());
  EXPECT_FALSE(db->get_as_of("c", "gone", 1000).has_value());
  const value one(uint64_t{1});
  EXPECT_EQ(ids_of(*db->index_lookup("c", "k", {&one, 1})), (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids_of(*db->range_scan("c", "k", nullptr, nullptr, true, true)),
            (std::vector<std::string>{"a", "b"}));
  // The limit is spent on index entries before unreadable ones are dropped. The first three
  // entries are a, gone and late, all with key 1, so only a comes back and b doesn't move up to
  // fill the page.
  EXPECT_EQ(ids_of(db->order_by_asc("c", "k", 3)), (std::vector<std::string>{"a"}));
}

// Every life of a document stays reachable, and the state roots as of any
// sequence number stay what they were, after a warm start and after the scan
// that follows a crash alike.
TEST(HistoryAsOf, EveryLifeSurvivesWarmAndColdStarts) {
  test::TempDir tmp;
  const std::filesystem::path dir = tmp / "db", crashed = tmp / "crashed";
  std::vector<std::pair<uint64_t, std::string>> roots;  // as of seq -> state root
  std::vector<std::pair<uint64_t, int64_t>> versions;   // as of seq -> data.v of c/d
  // Compares a database with the recorded answers. It runs on the writing instance, on the warm
  // start and on the cold one.
  auto check = [&](const Db& db) {
    for (const auto& [at, want] : versions) EXPECT_EQ(version_at(db, "c", "d", at), want) << at;
    for (const auto& [at, root] : roots) EXPECT_EQ(db.state_root_as_of(at).state_root, root) << at;
  };
  ::testing::internal::CaptureStderr();
  {
    auto db = Db::open(dir);
    Db::start_cold_scan(db);
    for (int life = 1; life <= 3; ++life) {
      // Doubled braces are literal ones for fmt, so life 1 writes {"v":1}.
      db->put("c", "d", doc(fmt::format(R"({{"v":{}}})", life)));
      db->put("c", "other", doc(fmt::format(R"({{"v":{}}})", life)));
      ASSERT_TRUE(db->del("c", "d"));
    }
    // Records the answers for every number from 0, before the first write, up to the latest one.
    // They come from the database itself, so this test shows that answers stay the same, and other
    // tests show that they are right.
    for (uint64_t at = 0; at < db->next_seq(); ++at) {
      roots.emplace_back(at, db->state_root_as_of(at).state_root);
      versions.emplace_back(at, version_at(*db, "c", "d", at));
    }
    check(*db);
    // Flushed first, so that the copy doesn't miss writes that are still buffered. The copy is
    // taken while the database is open and so lacks whatever closing it adds.
    db->try_flush_all();
    // What a kill at this moment leaves: a scan must rebuild the graveyard.
    std::filesystem::copy(dir, crashed, std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(crashed / "graveyard");
  }
  // The first instance has gone out of scope by now. The warm start must become ready without a
  // scan, while the copy gets one explicitly.
  auto warm = Db::open(dir);
  auto cold = Db::open(crashed);
  Db::start_cold_scan(cold);
  // Gives up after 2000 sleeps of 5 ms, about 10 seconds, and leaves it to the assertion below to
  // report a scan that didn't finish.
  for (int i = 0; i < 2000 && !cold->is_ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(warm->is_ready());
  ASSERT_TRUE(cold->is_ready());
  // Guards against an empty proof: if every recorded version were -1, the checks below would pass
  // without any life being reachable.
  EXPECT_GT(std::count_if(versions.begin(), versions.end(), [](auto& v) { return v.second == 1; }),
            0);
  check(*warm);
  check(*cold);
}

// Documents for the index and ordering tests: id, data.
struct Doc {
  const char* id;
  const char* data;
};
// Ids rise in the order of writing. Equal keys come in pairs, a and l with 2, b and h with 1, g
// and i with objects. Since d lacks k and e isn't an object, ten of the twelve belong in an index
// on k.
const Doc kDocs[] = {
    {"a", R"({"k":2})"},       {"b", R"({"k":1.0})"}, {"c", R"({"k":"x"})"},
    {"d", R"({"other":1})"},   {"e", R"([1,2])"},     {"f", R"({"k":null})"},
    {"g", R"({"k":{"p":1}})"}, {"h", R"({"k":1})"},   {"i", R"({"k":{}})"},
    {"j", R"({"k":-0.0})"},    {"k", R"({"k":0})"},   {"l", R"({"k":2})"},
};

// The index is created after the documents are written, so it is filled from existing data and not
// by the writes.
std::shared_ptr<Db> indexed_db(bool with_index) {
  auto db = Db::in_memory();
  for (const Doc& d : kDocs) db->put("c", d.id, doc(d.data));
  if (with_index) db->create_sorted_index("c", "k");
  return db;
}

TEST(HistoryIndex, LookupByValues) {
  auto db = indexed_db(true);
  struct Case {
    const char* name;
    std::vector<value> values;
    std::vector<std::string> want;
  };
  // Results are grouped by the given values, so asking for 2 and then 1 puts a and l before b and
  // h. Objects all share one key: {"q":5} finds g and i, though neither has that content.
  const Case cases[] = {
      {"int and double are one key", {value(uint64_t{1}), value(1.0)}, {"b", "h"}},
      {"values in the given order", {value(uint64_t{2}), value(uint64_t{1})}, {"a", "l", "b", "h"}},
      {"no values", {}, {}},
      {"any object", {doc(R"({"q":5})")}, {"g", "i"}},
      {"null", {value(nullptr)}, {"f"}},
      {"minus zero is its own key", {value(-0.0)}, {"j"}},
      {"absent key", {value("nope")}, {}},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<Node>> got = db->index_lookup("c", "k", c.values);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(ids_of(*got), c.want) << c.name;
  }
  const value one(uint64_t{1});
  // A field without an index gives no result at all, which callers can tell apart from the empty
  // list of a value that isn't found.
  EXPECT_FALSE(db->index_lookup("c", "other", {&one, 1}).has_value());
  EXPECT_FALSE(db->range_scan("c", "other", nullptr, nullptr, true, true).has_value());
}

TEST(HistoryIndex, RangeScanBounds) {
  auto db = indexed_db(true);
  const value one(uint64_t{1}), two(uint64_t{2}), five(uint64_t{5}), three(uint64_t{3});
  struct Case {
    const char* name;
    const value* lo;
    const value* hi;
    bool lo_incl, hi_incl;
    std::vector<std::string> want;
  };
  // A null pointer means no bound on that side. "below 1" therefore starts at the lowest key, a
  // JSON null, and yields f (null), j (-0.0) and k (0). Bounds that enclose nothing give an empty
  // list, not an error.
  const Case cases[] = {
      {"closed", &one, &two, true, true, {"b", "h", "a", "l"}},
      {"open low", &one, &two, false, true, {"a", "l"}},
      {"open high", &one, &two, true, false, {"b", "h"}},
      {"inverted", &five, &three, true, true, {}},
      {"equal exclusive", &two, &two, false, true, {}},
      {"below 1", nullptr, &one, true, false, {"f", "j", "k"}},
  };
  for (const Case& c : cases) {
    auto got = db->range_scan("c", "k", c.lo, c.hi, c.lo_incl, c.hi_incl);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(ids_of(*got), c.want) << c.name;
  }
}

TEST(HistoryOrder, WithAndWithoutIndex) {
  struct Case {
    const char* name;
    bool index;
    bool desc;
    size_t k;
    std::vector<std::string> want;
  };
  // Keys rank null, numbers, text, objects: f, then j (-0.0), k (0), b and h (1), a and l (2), c,
  // and last g and i. Descending order reverses the keys but not the ties, so a still comes before
  // l.
  const Case cases[] = {
      // Without an index a missing field (and non-object data) sorts as null;
      // equal keys stay in id order in both directions.
      {"scan asc", false, false, 100, {"d", "e", "f", "j", "k", "b", "h", "a", "l", "c", "g", "i"}},
      {"scan desc", false, true, 100, {"g", "i", "c", "a", "l", "b", "h", "k", "j", "d", "e", "f"}},
      {"scan asc k=2", false, false, 2, {"d", "e"}},
      {"scan desc k=0", false, true, 0, {}},
      // With an index, documents without the field are absent; equal keys come
      // in the order their entries entered the index.
      {"index asc", true, false, 100, {"f", "j", "k", "b", "h", "a", "l", "c", "g", "i"}},
      {"index desc", true, true, 100, {"g", "i", "c", "a", "l", "b", "h", "k", "j", "f"}},
      {"index desc k=3", true, true, 3, {"g", "i", "c"}},
  };
  for (const Case& c : cases) {
    auto db = indexed_db(c.index);
    auto got = c.desc ? db->order_by_desc("c", "k", c.k) : db->order_by_asc("c", "k", c.k);
    EXPECT_EQ(ids_of(got), c.want) << c.name;
  }
  EXPECT_TRUE(Db::in_memory()->order_by_asc("none", "k", 5).empty());
}

TEST(HistoryIndex, LaterWritesAppendAfterTheFill) {
  auto db = indexed_db(true);
  db->put("c", "0", doc(R"({"k":2})"));  // sorts first by id, but enters last
  db->put("c", "a", doc(R"({"k":3})"));  // moves out of key 2
  const value two(uint64_t{2});
  // The fill left a and l under key 2. The rewrite takes a out and the new document joins at the
  // end, which gives l, 0 although "0" is the smaller id.
  EXPECT_EQ(ids_of(*db->index_lookup("c", "k", {&two, 1})), (std::vector<std::string>{"l", "0"}));
}

TEST(HistoryCreateIndex, FillsOnceAndFollowsWrites) {
  auto db = indexed_db(false);
  db->create_sorted_index("c", "k");
  // Creating the same index again must not add entries a second time. The count of 10 below would
  // show it: twelve documents less d and e, which have no k.
  db->create_sorted_index("c", "k");
  expect_index_exact(*db, "c", "k");
  EXPECT_EQ(db->sorted().range_len("c", "k", nullptr, nullptr, true, true), 10u);

  // An index may come before its collection has any documents. It exists at once, lists nothing,
  // and picks up the first write.
  db->create_sorted_index("new", "k");
  EXPECT_TRUE(db->sorted().has("new", "k"));
  EXPECT_TRUE(db->order_by_asc("new", "k", 10).empty());
  db->put("new", "x", doc(R"({"k":1})"));
  // The deleted document has to leave the index too, which the second exactness check on c covers.
  db->del("c", "a");
  EXPECT_EQ(ids_of(db->order_by_asc("new", "k", 10)), (std::vector<std::string>{"x"}));
  expect_index_exact(*db, "c", "k");

  // A name no write can use is accepted and stays empty.
  db->create_sorted_index("../x", "k");
  EXPECT_TRUE(db->sorted().has("../x", "k"));
}

}  // namespace
}  // namespace kelm::db

// Parameter and shape typing against a small in-memory database.
#include "pgwire/typing.h"

#include <gtest/gtest.h>

#include "engine/db.h"
#include "engine/index.h"
#include "pgwire/bridge.h"
#include "support/tempdir.h"

using namespace kelm;
using namespace kelm::pgwire;

namespace {

class TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db->put("t", "1", json::parse(R"({"x": 1, "name": "a", "ok": true})"), {}, {}, {});
    db->put("t", "2", json::parse(R"({"x": 2.5})"), {}, {}, {});
  }
  std::shared_ptr<db::Db> db = db::Db::in_memory();
};

}  // namespace

TEST(StmtCollection, FirstNamedTable) {
  struct Case {
    std::string sql, collection;
  } cases[] = {{"DELETE FROM t WHERE a = 1", "t"},   {"SELECT a FROM s.t WHERE x = 1", "t"},
               {"SELECT * FROM t,u", "t,u"},         {"update \"x\" SET a = 1", "x"},
               {"INSERT INTO t(a) VALUES (1)", "t"}, {"SHOW x", ""}};
  for (const auto& c : cases) EXPECT_EQ(stmt_collection(c.sql), c.collection) << c.sql;
}

TEST_F(TypingTest, ParameterTypes) {
  struct Case {
    std::string sql;
    std::vector<int32_t> declared, want;
  } cases[] = {
      {"SELECT * FROM t WHERE x = $1 LIMIT $2 OFFSET $3", {}, {701, 20, 20}},
      {"INSERT INTO t (name, ok) VALUES ($1, $2), ($3, $4)", {}, {25, 16, 25, 16}},
      {"SELECT * FROM t WHERE ok = $1 AND x BETWEEN $2 AND $3", {}, {16, 701, 701}},
      {"SELECT * FROM t WHERE x = $1 AND ok = $2", {23, 0}, {23, 16}},
      {"SELECT * FROM t WHERE x = $3", {0, 0, 0, 0, 0}, {25, 25, 701, 25, 25}},
      {"SELECT * FROM t AS OF SYSTEM TIME $1 WHERE t.x >= $2 AND _seq > $3", {}, {20, 701, 20}},
      {"SELECT * FROM t VALID AS OF $1", {}, {25}},
      {"SELECT * FROM t WHERE name = 'x $9'", {}, {}},
      {"SELECT * FROM nothere WHERE x = $1", {}, {25}},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_param_oids(c.sql, c.declared, db), c.want) << c.sql;
}

TEST_F(TypingTest, StatementShapes) {
  auto names = [](const Shape& s) {
    std::vector<std::string> n;
    for (const auto& c : s.columns) n.push_back(c.name);
    return n;
  };
  auto star = statement_shape("SELECT * FROM t WHERE x = $1", 1, db);
  ASSERT_TRUE(star);
  std::vector<std::string> n = names(*star);
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
  for (auto [field, oid] : {std::pair{"x", 701}, {"ok", 16}, {"name", 25}, {"_seq", 20}}) {
    auto at = std::find(n.begin(), n.end(), field);
    ASSERT_NE(at, n.end()) << field;
    EXPECT_EQ(star->oids[static_cast<size_t>(at - n.begin())], oid) << field;
  }
  EXPECT_FALSE(statement_shape("SELECT * FROM empty", 0, db));
  EXPECT_FALSE(statement_shape("UPDATE t SET x = 1", 0, db));
  auto ret = statement_shape("UPDATE t SET x = 1 RETURNING *", 0, db);
  ASSERT_TRUE(ret);
  EXPECT_EQ(names(*ret), n);
  EXPECT_FALSE(statement_shape("BEGIN", 0, db));
}

// Samples are kept between statements: each write, deletion or other
// database must still show in the next answer.
TEST_F(TypingTest, SamplesFollowWrites) {
  auto star_columns = [](const std::shared_ptr<db::Db>& d) {
    std::vector<std::string> n;
    if (auto s = statement_shape("SELECT * FROM t", 0, d)) {
      for (const auto& c : s->columns) n.push_back(c.name);
    }
    return n;
  };
  auto has = [](const std::vector<std::string>& n, std::string_view f) {
    return std::find(n.begin(), n.end(), f) != n.end();
  };
  auto z_oid = [&](const std::shared_ptr<db::Db>& d) {
    return infer_param_oids("INSERT INTO t (z) VALUES ($1)", {}, d).at(0);
  };
  EXPECT_FALSE(has(star_columns(db), "z"));
  EXPECT_EQ(z_oid(db), 25);

  db->put("t", "3", json::parse(R"({"z": 7})"), {}, {}, {});
  EXPECT_TRUE(has(star_columns(db), "z"));
  EXPECT_EQ(z_oid(db), 20);

  db->del("t", "3");
  EXPECT_FALSE(has(star_columns(db), "z"));
  EXPECT_EQ(z_oid(db), 25);

  // The same collection name in another database has its own documents.
  auto other = db::Db::in_memory();
  other->put("t", "1", json::parse(R"({"z": true})"), {}, {}, {});
  EXPECT_TRUE(has(star_columns(other), "z"));
  EXPECT_FALSE(has(star_columns(other), "name"));
  EXPECT_EQ(z_oid(other), 16);
  EXPECT_EQ(z_oid(db), 25);
}

// A statement keeps its columns and types whichever path runs it: with the
// evaluator on, a probe that matches no row still gives `*` the collection's
// columns and every column the type the translated path gives it.
TEST_F(TypingTest, ShapeIsTheSameOnBothPaths) {
  auto shape_of = [&](const std::string& sql, bool evaluator) {
    set_sql_engine_for_collections(evaluator);
    std::vector<std::string> out;
    if (auto s = statement_shape(sql, 1, db)) {
      for (size_t i = 0; i < s->columns.size(); ++i)
        out.push_back(s->columns[i].name + "/" + std::to_string(s->oids[i]));
    }
    set_sql_engine_for_collections(false);
    return out;
  };
  for (std::string sql : {
           "SELECT * FROM t WHERE _id = $1",
           "SELECT name, x, ok, _seq FROM t WHERE _id = $1",
           "SELECT count(*), max(x) FROM t WHERE _id = $1",
       }) {
    std::vector<std::string> translated = shape_of(sql, false);
    EXPECT_FALSE(translated.empty()) << sql;
    EXPECT_EQ(shape_of(sql, true), translated) << sql;
  }
  // Only the evaluator takes these; the sample fills in what the probe leaves.
  EXPECT_EQ(shape_of("SELECT x AS y, ok, lower(name) AS l FROM t WHERE _id = $1", true),
            (std::vector<std::string>{"y/701", "ok/16", "l/25"}));
  std::vector<std::string> joined = shape_of("SELECT 1 AS one, t.* FROM t WHERE _id = $1", true);
  ASSERT_FALSE(joined.empty());
  EXPECT_TRUE(joined.front().starts_with("one/")) << joined.front();
  EXPECT_NE(std::find(joined.begin(), joined.end(), "x/701"), joined.end());
}

// Typing a statement reads a sample, never the collection: against a
// collection of 100,000 documents kept in files it opens no index file and
// reads as many documents as against one of 100.
TEST(TypingCost, FollowsTheSampleNotTheCollection) {
  struct Cost {
    uint64_t leaf_reads;
    uint64_t nodes_read;
  };
  auto cost_of = [](size_t docs) {
    kelm::test::TempDir dir;
    db::Options options;
    options.segments = true;
    {
      auto d = db::Db::open(dir.path() / "db", options);
      db::Db::start_cold_scan(d);  // an empty folder is ready at once
      std::vector<db::PutItem> batch;
      for (size_t i = 0; i < docs; ++i) {
        batch.push_back(
            {"t", std::to_string(i), json::parse(R"({"x": 1, "name": "a"})"), {}, {}, {}});
        if (batch.size() == 1000 || i + 1 == docs) d->put_batch(std::exchange(batch, {}));
      }
    }
    auto d = db::Db::open(dir.path() / "db", options);  // a warm start: ready at once
    EXPECT_TRUE(d->is_ready());
    const uint64_t leaves = index::leaf_reads();
    const uint64_t nodes = db::Db::nodes_read_on_this_thread();
    EXPECT_EQ(infer_param_oids("INSERT INTO t (x, name) VALUES ($1, $2)", {}, d),
              (std::vector<int32_t>{20, 25}));
    EXPECT_TRUE(statement_shape("SELECT * FROM t WHERE x = $1", 1, d));
    d->put("t", "new", json::parse(R"({"x": 2})"), {}, {}, {});
    EXPECT_EQ(infer_param_oids("SELECT * FROM t WHERE x = $1", {}, d), std::vector<int32_t>{20});
    return Cost{index::leaf_reads() - leaves, db::Db::nodes_read_on_this_thread() - nodes};
  };
  const Cost small = cost_of(100);
  const Cost large = cost_of(100000);
  EXPECT_EQ(small.leaf_reads, 0u);
  EXPECT_EQ(large.leaf_reads, 0u);
  EXPECT_GT(small.nodes_read, 0u);
  // A sample holds up to 200 documents, the small collection only 100: the
  // large one may cost up to twice as many reads, never more.
  EXPECT_LE(large.nodes_read, 2 * small.nodes_read);
}

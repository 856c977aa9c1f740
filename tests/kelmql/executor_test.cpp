/*
 * Runs KelmQL query text against small databases and compares ids, printed rows or error messages
 * with literal answers. Most tests share a fixture that writes documents, executes a query and
 * flattens the rows to a string. Many repeat a query with and without an index, or paged and
 * unpaged, because the access path may change the cost and, in a few pinned cases, the order or
 * the rows. Others call the planner or the read bound directly, or compare a per-thread count of
 * nodes read before and after a query. One test uses a database in a folder, which has to become
 * ready before it is written to.
 */
#include "kelmql/executor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/statement_guard.h"
#include "engine/db.h"
#include "engine/node_cache.h"
#include "kelmql/parser.h"
#include "kelmql/rows.h"
#include "support/tempdir.h"

namespace kelm::kelmql {
namespace {

using db::Db;

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// in-memory database and may reuse collection names and ids.
class ExecutorTest : public ::testing::Test {
 protected:
  std::shared_ptr<Db> db = Db::in_memory();

  // Returns the stored node, whose hash serves as a cause for later documents and whose seq serves
  // as an AS OF point.
  store::Node put(std::string_view coll, std::string_view id, std::string_view data,
                  std::vector<std::string> causes = {},
                  std::optional<std::string> valid_from = std::nullopt,
                  std::optional<std::string> valid_to = std::nullopt) {
    return db->put(coll, id, json::parse(data), std::move(causes), std::move(valid_from),
                   std::move(valid_to));
  }

  // The "_id"s of the result rows, comma-separated.
  std::string ids(std::string_view query) {
    std::string out;
    for (const json::value& row : execute(*db, query)) {
      if (!out.empty()) out += ',';
      // An id prints as a quoted JSON string: for "k1", substr drops the opening quote and
      // pop_back then removes the closing one from out. No rows give an empty string.
      out += json::to_string(row.at("_id")).substr(1);
      out.pop_back();
    }
    return out;
  }

  std::string text(std::string_view query) {
    // Starts as an empty array, so a query without rows prints as []. The rows keep their key
    // order, which makes the expected texts sensitive to column order as well.
    json::value arr(boost::json::array_kind);
    for (json::value& row : execute(*db, query)) arr.get_array().push_back(std::move(row));
    return json::to_string(arr);
  }

  std::string error_of(std::string_view query) {
    try {
      execute(*db, query);
    } catch (const Error& e) {
      return e.message();
    }
    // Stands in for a message when the query succeeds, so the comparison in the test fails with a
    // readable text.
    return "(no error)";
  }
};

// An _id equality may narrow the read to one document, but the rest of the WHERE must still hold,
// and an OR of two ids must return both. A deleted id, an unknown id and an unknown collection
// give no rows rather than an error.
TEST_F(ExecutorTest, PointLookupStillAppliesWhere) {
  put("c", "k1", R"({"x":1})");
  put("c", "k2", R"({"x":2})");
  put("c", "gone", R"({"x":1})");
  db->del("c", "gone");
  struct Case {
    std::string query, want;
  } cases[] = {
      {R"(FROM c WHERE _id = "k1" AND x = 1)", "k1"},
      {R"(FROM c WHERE _id = "k1" AND x = 2)", ""},
      {"FROM c WHERE _id = k2", "k2"},
      {R"(FROM c WHERE x = 2 AND _id = "k2")", "k2"},
      {R"(FROM c WHERE _id = "k1" OR _id = "k2")", "k1,k2"},
      {R"(FROM c WHERE _id = "gone")", ""},
      {R"(FROM c WHERE _id = "nope")", ""},
      {R"(FROM nothing WHERE _id = "k1")", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.want) << c.query;
}

TEST_F(ExecutorTest, AsOfReturnsVersionsCurrentThen) {
  // Every first write of a collection also writes its collection record, so
  // read sequence numbers from the nodes.
  store::Node a1 = put("c", "a", R"({"v":1})");
  store::Node b1 = put("c", "b", R"({"v":1})");
  put("c", "a", R"({"v":2})");
  db->del("c", "b");
  put("c", "z", R"({"v":1})");
  // At b1.seq both a and b hold their first version. The second write of a, the deletion of b and
  // the write of z all come later and must not show.
  const std::string q = "FROM c AS OF " + std::to_string(b1.seq);
  std::vector<json::value> rows = execute(*db, q);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("_id"), "a");
  EXPECT_EQ(rows[0].at("v"), 1);
  EXPECT_EQ(rows[0].at("_hash"), a1.hash.c_str());
  EXPECT_EQ(rows[1].at("_id"), "b");  // deleted later, returned as it was
  // AS OF with an id comparison still reads every id, and WHERE still holds.
  EXPECT_EQ(ids(q + R"( WHERE _id = "b")"), "b");
  // One step before a's first write nothing exists yet; a number far past the last write reads the
  // present state, where b is deleted.
  EXPECT_EQ(ids("FROM c AS OF " + std::to_string(a1.seq - 1)), "");
  EXPECT_EQ(ids("FROM c AS OF 999999"), "a,z");
}

TEST_F(ExecutorTest, IndexPlanChoice) {
  // The ten documents have prices 0, 5, up to 45, one each. Field a splits them five and five, and
  // b has two documents for each value from 0 to 4. These counts are the costs that the planner
  // compares below.
  for (int i = 0; i < 10; ++i) {
    put("c", "d" + std::to_string(i),
        R"({"price":)" + std::to_string(i * 5) + R"(,"a":)" + std::to_string(i % 2) + R"(,"b":)" +
            std::to_string(i % 5) + "}");
  }
  db->create_sorted_index("c", "price");
  db->create_sorted_index("c", "a");
  db->create_sorted_index("c", "b");

  // Asks the planner alone, without running the query, so a wrong choice shows even where the
  // filter would hide it in the results.
  auto plan = [&](std::string_view where) {
    Query q = parse(std::string("FROM c WHERE ") + std::string(where));
    return choose_index_plan(*db, "c", *q.where);
  };
  // Two comparisons on one field merge into a single range, each end keeping its own
  // inclusiveness. Query numbers are held as doubles, hence 10.0.
  std::optional<IndexPlan> p = plan("price > 10 AND price <= 20");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, IndexPlan::Kind::Range);
  EXPECT_EQ(json::to_string(*p->lo), "10.0");
  EXPECT_FALSE(p->lo_incl);
  EXPECT_EQ(json::to_string(*p->hi), "20.0");
  EXPECT_TRUE(p->hi_incl);

  // The tightest bound wins on each side: 5 over 1 below, 30 over 40 above.
  p = plan("price > 1 AND price >= 5 AND price < 40 AND price < 30");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_string(*p->lo), "5.0");
  EXPECT_TRUE(p->lo_incl);
  EXPECT_EQ(json::to_string(*p->hi), "30.0");

  // Equality is planned as kind In, and a list of values is preferred to a range on the same
  // field, whichever is written first.
  p = plan("price = 5 AND price > 1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, IndexPlan::Kind::In);
  p = plan("price > 1 AND price IN (5, 10)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, IndexPlan::Kind::In);
  EXPECT_EQ(p->values.size(), 2u);

  // Fewer entries win; equal costs go to the field named first.
  EXPECT_EQ(plan("a = 1 AND b = 3")->field, "b");           // 5 entries against 2
  EXPECT_EQ(plan("b = 3 AND price = 15")->field, "price");  // 2 against 1
  // A tie: b = 3 lists d3 and d8, while prices 15 and 20 list d3 and d4. The next line swaps the
  // conditions, and the choice swaps with them.
  EXPECT_EQ(plan("b = 3 AND price IN (15, 20)")->field, "b");
  EXPECT_EQ(plan("price IN (15, 20) AND b = 3")->field, "price");
  // Fields without an index, negations, OR and != give no plan.
  EXPECT_FALSE(plan("nope = 1"));
  EXPECT_FALSE(plan("price != 5"));
  EXPECT_FALSE(plan("price = 5 OR a = 1"));
  EXPECT_FALSE(plan("price NOT IN (5)"));
  EXPECT_FALSE(plan("NOT price = 5"));
  // A condition without an index does not rule out a plan for another one joined by AND; it is
  // left to the filter.
  EXPECT_EQ(plan("nope = 1 AND price BETWEEN 5 AND 10")->field, "price");

  // NULL also matches documents without the field, which no index lists.
  EXPECT_FALSE(plan("price = NULL"));
  // The list with NULL cannot be planned, yet the range beside it can: rows matching both
  // conditions all lie inside price > 1.
  EXPECT_EQ(plan("price IN (NULL, 5) AND price > 1")->kind, IndexPlan::Kind::Range);

  // The results are those of a scan.
  EXPECT_EQ(ids("FROM c WHERE price > 10 AND price <= 20"), "d3,d4");
  // Price 5 is d1 and price 40 is d8. Field a is 1 for odd numbers only, so the remaining filter
  // drops d8.
  EXPECT_EQ(ids("FROM c WHERE price IN (40, 5) AND a = 1"), "d1");  // value order
  // Bounds in the wrong order make an empty range, not an error.
  EXPECT_EQ(ids("FROM c WHERE price BETWEEN 30 AND 1"), "");
  put("c", "nulled", R"({"price":null})");
  put("c", "plain", "{}");
  // A stored null and a missing field both match. An index plan would lose "plain", which has no
  // price to list.
  EXPECT_EQ(ids("FROM c WHERE price = NULL"), "nulled,plain");
  EXPECT_EQ(ids("FROM c WHERE price IN (NULL, 0)"), "d0,nulled,plain");
}

TEST_F(ExecutorTest, PseudoFieldNeverUsesADataKeyIndex) {
  // Documents carrying data keys named like the node's own fields.
  put("c", "x", R"({"_seq":1000,"_id":"zzz","_coll":"other"})");
  put("c", "y", R"({"_seq":0,"_id":"x","_coll":"other"})");
  db->create_sorted_index("c", "_seq");
  db->create_sorted_index("c", "_id");
  db->create_sorted_index("c", "_coll");
  EXPECT_EQ(ids("FROM c WHERE _seq >= 0"), "x,y");
  // Only the data key of x holds 1000; the node's own sequence number is far smaller, so a row
  // here would mean that the index on data keys was used.
  EXPECT_EQ(ids("FROM c WHERE _seq = 1000"), "");
  // The data key "_id" with value "x" belongs to document y, so an index on it would return the
  // wrong document.
  EXPECT_EQ(ids(R"(FROM c WHERE _id IN ("x"))"), "x");
  EXPECT_EQ(ids(R"(FROM c WHERE _coll = "c")"), "x,y");
  // y was written last and has the higher sequence number. Ordering by the data keys, 1000 and 0,
  // would give x,y instead.
  EXPECT_EQ(ids("FROM c ORDER BY _seq DESC"), "y,x");
}

TEST_F(ExecutorTest, SingleKeyOrderWithAndWithoutIndex) {
  put("c", "a", R"({"n":3})");
  put("c", "b", R"({"n":1})");
  put("c", "c", R"({"m":0})");
  put("c", "d", R"({"n":5})");
  put("c", "e", R"({"n":2})");
  put("c", "f", R"({"n":4})");
  put("c", "g", R"({"n":6})");
  // Without an index the whole collection sorts; a missing field is null.
  EXPECT_EQ(ids("FROM c ORDER BY n DESC LIMIT 3 OFFSET 2"), "f,a,e");
  // Null sorts below the numbers, so c, which has no n, comes first here and last in descending
  // order.
  EXPECT_EQ(ids("FROM c ORDER BY n"), "c,b,e,a,f,d,g");
  EXPECT_EQ(ids("FROM c ORDER BY n DESC"), "g,d,f,a,e,b,c");
  db->create_sorted_index("c", "n");
  EXPECT_EQ(ids("FROM c ORDER BY n DESC LIMIT 3 OFFSET 2"), "f,a,e");
  // Through the index, documents lacking the field are not returned.
  EXPECT_EQ(ids("FROM c ORDER BY n"), "b,e,a,f,d,g");
  EXPECT_EQ(ids("FROM c ORDER BY n DESC LIMIT 100"), "g,d,f,a,e,b");
  // LIMIT + OFFSET saturates instead of wrapping to a small count.
  EXPECT_EQ(ids("FROM c ORDER BY n LIMIT 99999999999999999999 OFFSET 4"), "d,g");
  EXPECT_EQ(ids("FROM c ORDER BY n OFFSET 99999999999999999999 LIMIT 99999999999999999999"), "");
  // With a later filter the full order is read, then filtered and paged.
  EXPECT_EQ(ids("FROM c ORDER BY n WHERE n != 2 OFFSET 1 LIMIT 2"), "a,f");
}

// Both documents have the same n, so the order of the ids reveals which path produced the rows.
TEST_F(ExecutorTest, IndexTiesComeInInsertionOrder) {
  db->create_sorted_index("c", "n");
  put("c", "b", R"({"n":1})");
  put("c", "a", R"({"n":1})");
  EXPECT_EQ(ids("FROM c ORDER BY n"), "b,a");       // the index's order
  EXPECT_EQ(ids("FROM c ORDER BY n, _id"), "a,b");  // two keys: a full sort
  put("d", "b", R"({"n":1})");
  put("d", "a", R"({"n":1})");
  EXPECT_EQ(ids("FROM d ORDER BY n"), "a,b");  // no index: id order
}

TEST_F(ExecutorTest, SeqOrderAndLimitAlone) {
  put("c", "m", "{}");
  put("c", "a", "{}");
  put("c", "z", "{}");
  put("c", "b", "{}");
  put("c", "m", R"({"again":true})");
  // The second write of m gives it the newest sequence number, and its first version must not
  // appear as another row.
  EXPECT_EQ(ids("FROM c ORDER BY _seq DESC LIMIT 2"), "m,b");
  // No document has a data key "_seq", so taking this index for the order would return nothing.
  db->create_sorted_index("c", "_seq");
  EXPECT_EQ(ids("FROM c ORDER BY _seq DESC LIMIT 2"), "m,b");
  EXPECT_EQ(ids("FROM c LIMIT 3"), "a,b,m");
  EXPECT_EQ(ids("FROM c LIMIT 0"), "");
  EXPECT_EQ(ids("FROM c OFFSET 3"), "z");
}

// A page without ORDER BY, or ordered by ascending _id, is read in id order
// only as far as it reaches; it must be exactly the page of the whole
// filtered collection, across the stretches the id index is listed in, with
// other collections beside it and deleted documents among the ids.
TEST_F(ExecutorTest, PagingInIdOrderIsThePageOfTheWholeCollection) {
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("k{:02}", i);
    put("c", id, fmt::format(R"({{"n":{},"tag":"t{}"}})", i, i % 7));
    // Gives the same ids to the collections on either side of c, so a read that runs past c's
    // stretch of the id index would pick up foreign rows.
    put(i % 2 ? "b" : "d", id, "{}");
  }
  // Two deletions leave 58 documents, so OFFSET 57 below returns just the last one, and OFFSET 58
  // is the first page past the end.
  db->del("c", "k03");
  db->del("c", "k40");
  // Some filters give a lower id bound where reading could start. Others must not be used that
  // way: the NOT, the OR and the comparison of _id with a number.
  const char* filters[] = {
      "",
      "WHERE n > 10",
      "WHERE n = 59",
      R"(WHERE _id > "k05")",
      R"(WHERE _id >= "k05" AND n != 7)",
      R"(WHERE n < 50 AND _id > "k10" AND _id >= "k20")",
      R"(WHERE _id BETWEEN "k30" AND "k35")",
      R"(WHERE _id > 5)",
      R"(WHERE NOT _id > "k05")",
      R"(WHERE _id > "k05" OR n = 1)",
      R"(SEARCH "T3")",
  };
  const char* pages[] = {"OFFSET 0",
                         "OFFSET 3",
                         "OFFSET 57",
                         "OFFSET 58",
                         "LIMIT 0",
                         "LIMIT 1",
                         "LIMIT 20",
                         "LIMIT 5 OFFSET 2",
                         "LIMIT 30 OFFSET 20",
                         "ORDER BY _id LIMIT 7 OFFSET 2",
                         "ORDER BY _id OFFSET 50"};
  for (const char* f : filters) {
    // The whole filtered collection, paged by hand.
    std::vector<std::string> all;
    // Runs without LIMIT, OFFSET or ORDER BY, so the expected pages are cut from a complete read
    // in id order.
    for (const json::value& row : execute(*db, fmt::format("FROM c {}", f)))
      all.emplace_back(row.at("_id").as_string());
    for (const char* page : pages) {
      const Query q = parse(fmt::format("FROM c {} {}", f, page));
      // paginate_in_place alters its argument, so every page starts from a new copy.
      std::vector<std::string> want = all;
      paginate_in_place(want, q.offset, q.limit);
      std::vector<std::string> got;
      for (const json::value& row : execute(*db, q)) got.emplace_back(row.at("_id").as_string());
      EXPECT_EQ(got, want) << f << " " << page;
    }
  }
  EXPECT_EQ(ids(R"(FROM c WHERE _id > "k57" LIMIT 5)"), "k58,k59");
  // Literal answers back up the comparison above, whose two sides both come from the executor. k40
  // is deleted, so the third row is k41.
  EXPECT_EQ(ids("FROM c WHERE n >= 38 LIMIT 3"), "k38,k39,k41");
}

TEST_F(ExecutorTest, OverBudgetReadStopsAtTheNodeThatPassesIt) {
  for (int i = 0; i < 200; ++i) put("c", fmt::format("k{:03}", i), R"({"pad":"0123456789"})");
  // The ids have equal length and the documents equal content, so one node's size serves as the
  // unit for the budget.
  const size_t one = store::node_bytes(*db->read_shared(*db->ids().get("c", "k000")));
  for (const char* query : {"FROM c", "FROM c LIMIT 150", "FROM c ORDER BY _id"}) {
    // Room for ten nodes: the eleventh passes the budget.
    StatementGuard guard(StatementLimits{.memory_bytes = 10 * one + one / 2});
    // The counter keeps growing over the life of the thread, so only the difference belongs to
    // this query.
    const uint64_t before = Db::nodes_read_on_this_thread();
    try {
      execute(*db, query, &guard);
      ADD_FAILURE() << query << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::OverBudget) << query;
    }
    // Ten nodes fit in a budget of ten and a half, and the eleventh is read before it is found to
    // exceed it. All three queries would otherwise read at least 150.
    EXPECT_EQ(Db::nodes_read_on_this_thread() - before, 11u) << query;
  }
}

// What nodes_read_at_most promises holds whatever the collection holds.
TEST_F(ExecutorTest, ReadBoundHolds) {
  for (int i = 0; i < 300; ++i) put("c", fmt::format("k{:03}", i), fmt::format(R"({{"n":{}}})", i));
  // An _id equality joined by AND caps the read at one node, whatever else is asked. LIMIT gives a
  // cap together with OFFSET, 20 + 30 = 50, but not beside another filter or a sort, which may
  // have to read on. AS OF has none, even with an id.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {R"(FROM c WHERE _id = "k007")", 1},
      {R"(FROM c WHERE n = 3 AND _id = "k003" ORDER BY n)", 1},
      {"FROM c LIMIT 20", 20},
      {"FROM c LIMIT 20 OFFSET 30", 50},
      {"FROM c OFFSET 30", std::nullopt},
      {"FROM c WHERE n > 3 LIMIT 2", std::nullopt},
      {"FROM c ORDER BY n LIMIT 2", std::nullopt},
      {R"(FROM c AS OF 5 WHERE _id = "k001")", std::nullopt},
  };
  for (const auto& [text, bound] : cases) {
    const Query q = parse(text);
    EXPECT_EQ(nodes_read_at_most(q), bound) << text;
    const uint64_t before = Db::nodes_read_on_this_thread();
    execute(*db, q);
    // The bound is an upper limit, so reading fewer nodes is fine; nullopt promises nothing and
    // leaves nothing to check.
    if (bound) EXPECT_LE(Db::nodes_read_on_this_thread() - before, *bound) << text;
  }
}

TEST_F(ExecutorTest, TraverseFollowsEveryCandidateBeforePaging) {
  for (int i = 0; i < 7; ++i)
    put("u", "u" + std::to_string(i), R"({"n":)" + std::to_string(i) + "}");
  // u0 is reached from u6 alone. Limiting the sources to five first would leave out u6 and lose
  // u0; the order and the limit apply to the documents reached.
  db->link("u:u6", "follows", "u:u0");
  db->link("u:u1", "follows", "u:u2");
  db->link("u:u1", "likes", "u:u3");
  db->link("u:u0", "follows", "u:u4");
  db->del("u", "u4");  // a link to a deleted document leads nowhere
  // ORDER BY n LIMIT 5 first gathers every document, so u6's link counts.
  EXPECT_EQ(ids("FROM u ORDER BY n LIMIT 5 TRAVERSE follows"), "u0,u2");
  // Follows the named link type only: u1 also has a "follows" link to u2, which must not appear.
  EXPECT_EQ(ids(R"(FROM u WHERE _id = "u1" TRAVERSE likes)"), "u3");
  EXPECT_EQ(ids("FROM u TRAVERSE nothing"), "");
}

TEST_F(ExecutorTest, ValidAsOfAndSearch) {
  put("c", "a", R"({"name":"alice"})", {}, "2023-12-31");
  put("c", "b", R"({"Alice":1})", {}, std::nullopt, "2024-01-01");
  put("c", "c", R"({"name":"bob"})", {}, "2024-01-02", "2025-01-01");
  put("c", "d", R"({"note":"ÄRGER"})");
  // The end date is exclusive: b ends on 2024-01-01 and is already out, while c starts a day
  // later. A document without dates, like d, is valid at any time.
  EXPECT_EQ(ids(R"(FROM c VALID AS OF "2024-01-01")"), "a,d");
  EXPECT_EQ(ids(R"(FROM c VALID AS OF "2023-06-01")"), "b,d");
  // Document keys are searched as well as values, ignoring case: a matches by its value, b by its
  // key "Alice".
  EXPECT_EQ(ids(R"(FROM c SEARCH "ALICE")"), "a,b");
  EXPECT_EQ(ids(R"(FROM c SEARCH "ärger")"), "d");
  EXPECT_EQ(ids(R"(FROM c SEARCH "_id")"), "");  // only the document is searched
}

TEST_F(ExecutorTest, TraceWalksBreadthFirstWithCap) {
  // b is caused by a, c by b, and d by a. Causes are given by hash, so a document has to be
  // written before those that name it. A walk lists its starting node first, and LIMIT counts that
  // node too.
  store::Node a = put("chain", "a", "{}");
  store::Node b = put("chain", "b", "{}", {a.hash});
  put("chain", "c", "{}", {b.hash});
  put("chain", "d", "{}", {a.hash});
  struct Case {
    std::string query, want;
  } cases[] = {
      {R"(FROM chain WHERE _id = "c" TRACE caused_by)", "c,b,a"},
      {R"(FROM chain WHERE _id = "c" TRACE caused_by LIMIT 2)", "c,b"},
      {R"(FROM chain WHERE _id = "c" TRACE caused_by LIMIT 0)", ""},
      {R"(FROM chain WHERE _id = "a" TRACE caused_by REVERSE ORDER BY _id)", "a,b,c,d"},
      {R"(FROM chain WHERE _id = "a" TRACE caused_by REVERSE LIMIT 1)", "a"},
      {R"(FROM chain WHERE _id = "b" TRACE follows)", "b"},
      // Overlapping walks repeat nodes.
      {R"(FROM chain WHERE _id IN ("b", "c") TRACE caused_by)", "b,a,c,b,a"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.want) << c.query;
}

TEST(ExecutorOnDisk, TraceAndLookupInAFolderDatabase) {
  test::TempDir dir;
  std::shared_ptr<Db> db = Db::open(dir / "db");
  if (!db->is_ready()) Db::start_cold_scan(db);
  // Waits at most 1000 times 10 ms, about ten seconds, for the scan to finish; the assertion after
  // it ends the test instead of writing to a database that is not ready.
  for (int i = 0; i < 1000 && !db->is_ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(db->is_ready());
  store::Node a = db->put("chain", "a", json::parse("{}"));
  store::Node b = db->put("chain", "b", json::parse("{}"), {a.hash});
  db->put("chain", "c", json::parse("{}"), {b.hash});
  std::string got;
  for (const json::value& row :
       execute(*db, R"(FROM chain WHERE _id = "a" TRACE caused_by REVERSE)"))
    got += std::string(row.at("_id").as_string()) + ";";
  // From a, the reverse walk reaches b and then c, one generation per step.
  EXPECT_EQ(got, "a;b;c;");
  EXPECT_EQ(execute(*db, R"(FROM chain WHERE _id = "b")").size(), 1u);
  // An id spelled like a relative path is just an id that no document has; it must not lead to b.
  EXPECT_EQ(execute(*db, R"(FROM chain WHERE _id = "../../b")").size(), 0u);
}

TEST_F(ExecutorTest, AggregatesOverTheDatabase) {
  // A count without GROUP BY gives one row holding zero even when the collection has no documents.
  EXPECT_EQ(text("FROM c COUNT"), R"([{"count":0,"value":0}])");
  put("c", "a", R"({"k":"x","n":2})");
  put("c", "b", R"({"k":"x","n":3})");
  put("c", "c", R"({"k":"y","n":1.5})");
  // A row holds the group key, the count, the named aggregate and "value", which repeats that
  // aggregate. Whole sums print without a fraction: 2 + 3 gives 5.
  EXPECT_EQ(
      text("FROM c GROUP BY k SUM n"),
      R"([{"k":"x","count":2,"sum_n":5,"value":5},{"k":"y","count":1,"sum_n":1.5,"value":1.5}])");
  // The strict comparison leaves out c, whose n is exactly 1.5, and (2 + 3) / 2 gives 2.5.
  EXPECT_EQ(text("FROM c WHERE n > 1.5 AVG n"), R"([{"count":2,"avg_n":2.5,"value":2.5}])");
  // ORDER BY with an aggregate does not take the single-key path.
  EXPECT_EQ(text("FROM c GROUP BY k ORDER BY count LIMIT 1"), R"([{"k":"y","count":1,"value":1}])");
}

TEST_F(ExecutorTest, Errors) {
  put("c", "a", "{}");
  EXPECT_EQ(error_of("FROM c HAVING count > 1"),
            "HAVING requires an aggregate — add GROUP BY <field>, or use WHERE to filter "
            "individual rows");
  // An empty text still yields an Eof token, which the message names as what was found.
  EXPECT_EQ(error_of(""), "expected keyword FROM, got Eof");
  // The sign is read as part of the number, so the refusal comes from LIMIT itself and shows the
  // value as a double.
  EXPECT_EQ(error_of("FROM c LIMIT -1"), "LIMIT expects a non-negative number, got Num(-1.0)");
}

}  // namespace
}  // namespace kelm::kelmql

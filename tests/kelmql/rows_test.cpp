/*
 * Checks how stored nodes become result rows and how rows are sorted, paged, grouped and filtered.
 * The first tests compare the ways to produce a row (by copy, by move, by single field, by chosen
 * keys and as direct text), which must agree with node_to_json. Next come the cases where a shared
 * or cached node must not be emptied by the conversion. The last part runs parsed queries through
 * finish_aggregate and query_rows and compares the JSON text, so key order counts as well as
 * values.
 */
#include "kelmql/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engine/node_cache.h"
#include "kelmql/parser.h"

namespace kelm::kelmql {
namespace {

// The hash is a fixed filler that is the same for every node and not derived from the data. A test
// that looks nodes up by hash must set its own.
store::Node make_node(std::string id, std::string_view data, uint64_t seq = 1) {
  store::Node n;
  n.id = std::move(id);
  n.coll = "c";
  n.seq = seq;
  n.data = json::parse(data);
  n.hash = std::string(64, 'a');
  return n;
}

// Joins the rows into one JSON array, so a whole result, its order included, is compared as a
// single string.
std::string text_of(const std::vector<json::value>& rows) {
  json::value arr(boost::json::array_kind);
  for (const json::value& r : rows) arr.get_array().push_back(r);
  return json::to_string(arr);
}

std::vector<json::value> rows_of(std::string_view text) {
  // The parsed value is held in a local so that the array stays alive while its items are copied
  // out.
  json::value parsed = json::parse(text);
  std::vector<json::value> out;
  for (const json::value& v : parsed.as_array()) out.push_back(v);
  return out;
}

// A document key that clashes with a node key keeps its position but takes the node's value, so
// `_id` stays first with "k" and `_seq` stays third with 7. The remaining node keys follow at the
// end.
TEST(NodeToJson, DocumentKeysFirstThenNodeKeysAndOwnIdWins) {
  store::Node n = make_node("k", R"({"_id":"x","a":1,"_seq":"mine"})", 7);
  n.valid_from = "2024-01-01";
  n.caused_by = {std::string(64, 'b')};
  // Set to show that it does not reach the row: the expected text has no key for it. An unset
  // valid_to leaves no key either.
  n.prev = std::string(64, 'c');
  EXPECT_EQ(json::to_string(node_to_json(n)),
            R"({"_id":"k","a":1,"_seq":7,"_hash":")" + std::string(64, 'a') +
                R"(","_coll":"c","_valid_from":"2024-01-01","_caused_by":[")" +
                std::string(64, 'b') + R"("]})");
  // The moving form gives the same row.
  EXPECT_EQ(json::to_string(node_to_json(store::Node(n))), json::to_string(node_to_json(n)));
}

// An array has no keys to merge, so its content does not appear in the row at all.
TEST(NodeToJson, NonObjectDocumentGivesOnlyNodeKeys) {
  store::Node n = make_node("k", "[1,2]", 3);
  n.hash = "h";
  EXPECT_EQ(json::to_string(node_to_json(n)), R"({"_id":"k","_hash":"h","_seq":3,"_coll":"c"})");
}

// Reading a row's fields from the node, one at a time or a few together,
// gives what the whole row holds, own keys and shadowed document keys alike.
TEST(NodeRowField, ReadsWhatTheWholeRowHolds) {
  // The document's `_valid_to` shows through, as this node has none of its own, while its
  // `_caused_by` is hidden by the node's list. The plain node below tests the same for
  // `_valid_from`.
  store::Node with = make_node("k", R"({"_id":"x","a":1,"_valid_to":"doc","_caused_by":2})", 7);
  with.valid_from = "2024-01-01";
  with.caused_by = {"h1", "h2"};
  const store::Node plain = make_node("k", R"({"a":{"b":2},"_valid_from":"doc"})", 3);
  const store::Node array = make_node("k", "[1,2]", 3);
  const store::Node* const nodes[] = {&with, &plain, &array};
  for (const store::Node* n : nodes) {
    // The whole row is the reference against which both ways of partial reading are checked.
    const json::object row = node_to_json(*n).as_object();
    std::vector<std::string_view> keys;
    // One scratch for every read, as a reader of many cells keeps it.
    json::value scratch;
    // Some keys come twice, so a repeated read through the same scratch value must still be right.
    // `a.b` is looked up as one whole key and exists in none of the three nodes, even though one
    // has a `b` nested in `a`.
    for (std::string_view key : {"_id", "_hash", "_seq", "_id", "_coll", "_valid_from", "_valid_to",
                                 "_caused_by", "_coll", "a", "a.b", "missing", "a"}) {
      // The result may point into scratch, so it is compared before the next round uses scratch
      // again.
      const json::value* v = node_row_field(*n, key, scratch);
      const json::value* want = row.if_contains(key);
      // Has to stop the test on a mismatch, because the next line checks only v before it
      // dereferences both pointers.
      ASSERT_EQ(v == nullptr, want == nullptr) << key;
      if (v) EXPECT_EQ(json::to_string(*v), json::to_string(*want)) << key;
      keys.push_back(key);
    }
    // The list holds duplicates and keys the row lacks, and neither may add anything to the
    // result.
    const json::object some = node_to_json_keys(*n, keys).as_object();
    // The two loops check both directions: each key that was returned has the row's value, with
    // at() throwing if the row has no such key, and each requested key is present exactly when the
    // row has it.
    for (const auto& kv : some) EXPECT_EQ(kv.value(), row.at(kv.key())) << kv.key();
    for (std::string_view key : keys) EXPECT_EQ(some.contains(key), row.contains(key)) << key;
  }
}

// write_row produces the text without going through a row value in this test, so the two paths
// could drift apart in key order, escaping or number format. Each case compares them byte for
// byte.
TEST(WriteRow, WritesTheRowFormsText) {
  struct Case {
    const char* name;
    const char* data;
    bool valid = false, causes = false;
  };
  const Case cases[] = {
      {"own keys in the document keep their place", R"({"_id":"x","a":1,"_seq":"mine"})", true,
       true},
      {"not an object", "[1,2]"},
      {"a scalar", "\"text\""},
      {"own keys the node lacks stay the document's",
       R"({"_valid_from":1,"_caused_by":[],"_coll":"z"})"},
      {"empty", "{}", true},
      {"escapes, numbers and nesting",
       R"({"k\n\"q":"\u0001é","f":1.5,"g":1e300,"i":-3,"n":null,"o":{"_id":[true,false]}})", false,
       true},
  };
  for (const Case& c : cases) {
    // The quote in the id makes sure that node keys are escaped as well as the document's.
    store::Node n = make_node("k\"1", c.data, 7);
    if (c.valid) {
      n.valid_from = "2024-01-01";
      n.valid_to = "2025-01-01";
    }
    if (c.causes) n.caused_by = {std::string(64, 'b'), std::string(64, 'c')};
    std::string got;
    write_row(got, n);
    EXPECT_EQ(got, json::to_string(node_to_json(n))) << c.name;
  }
}

TEST(NodeToJson, SharedNodeIsCopiedUnlessHeldByNoOneElse) {
  const store::Node n = make_node("k", R"({"a":[1,2]})");
  NodeRef held = std::make_shared<store::Node>(n);  // as the store makes them
  NodeRef ref = held;
  // Two references exist here, so the data may not be moved out of the node.
  EXPECT_EQ(json::to_string(node_to_json(std::move(ref))), json::to_string(node_to_json(n)));
  EXPECT_EQ(json::to_string(held->data), R"({"a":[1,2]})");  // the other holder keeps it
  // With the other reference handed over, the data may now be taken instead of copied. The text
  // must be the same either way, but held must not be read after this.
  EXPECT_EQ(json::to_string(node_to_json(std::move(held))), json::to_string(node_to_json(n)));
}

// A node from a thread's table of the cache is still the cache's after that
// table moved on: the one reference left counts the table's block, not the
// node's holders.
TEST(NodeToJson, NodeFromAThreadTableIsNeverTaken) {
  store::NodeCache cache(1 << 20);
  auto cached = std::make_shared<store::Node>(make_node("k", R"({"a":[1,2]})"));
  // The cache finds nodes by hash, so the filler from make_node has to be replaced by one that
  // differs for each node.
  cached->hash = store::blake2b("k");
  cache.put(cached, 100);
  NodeRef ref = cache.get(cached->hash);
  // Without this the rest would prove nothing, as the reference has to come from the thread's
  // table and not from the shared part of the cache.
  ASSERT_TRUE(store::NodeCache::from_thread_table(ref));
  // Other nodes are pushed through until the table drops its own reference and the count falls to
  // 1. The upper bound ends the loop if that never happens, and the assertion after it then
  // reports it.
  for (int i = 0; ref.use_count() > 1 && i < 100000; ++i) {
    auto other = std::make_shared<store::Node>(make_node(std::to_string(i), "{}"));
    other->hash = store::blake2b(other->id);
    cache.put(other, 100);
    cache.get(other->hash);
    cache.get(other->hash);
  }
  // A count of 1 normally means a sole owner, but `cached` still holds the same node. Moving the
  // data out on the strength of this count would empty it for the other holder.
  ASSERT_EQ(ref.use_count(), 1);
  EXPECT_EQ(json::to_string(node_to_json(std::move(ref))),
            R"({"a":[1,2],"_id":"k","_hash":")" + cached->hash + R"(","_seq":1,"_coll":"c"})");
  // Shows that the conversion copied: the node behind `cached` still has its whole document.
  EXPECT_EQ(json::to_string(cached->data), R"({"a":[1,2]})");
}

// `a.b` gives 1, the value of the key with the dot, and not the 2 found by stepping into `a`. A
// missing key and a document that is not an object both read as null.
TEST(FieldValue, PseudoFieldsWinOverDocumentKeys) {
  store::Node n = make_node("k", R"({"_id":"x","_seq":"s","a.b":1,"a":{"b":2}})", 7);
  EXPECT_EQ(json::to_string(field_value(n, "_id")), R"("k")");
  EXPECT_EQ(json::to_string(field_value(n, "_seq")), "7");
  EXPECT_EQ(json::to_string(field_value(n, "_coll")), R"("c")");
  EXPECT_EQ(json::to_string(field_value(n, "a.b")), "1");
  EXPECT_EQ(json::to_string(field_value(n, "missing")), "null");
  EXPECT_EQ(json::to_string(field_value(make_node("k", "[1]"), "a")), "null");
}

TEST(Paginate, OffsetAndLimit) {
  // An offset equal to the row count leaves nothing, and so does UINT64_MAX, which must not wrap
  // when it is turned into a position. With offset 2 and limit 2 the rows 1 and 2 go, 3 and 4 stay
  // and 5 is cut.
  struct Case {
    std::optional<uint64_t> offset, limit;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "[1,2,3,4,5]"},
      {5, std::nullopt, "[]"},
      {UINT64_MAX, std::nullopt, "[]"},
      {std::nullopt, 0, "[]"},
      {2, 2, "[3,4]"},
      {4, 10, "[5]"},
  };
  for (const Case& c : cases) {
    // Built anew for each case because paging changes the vector itself.
    std::vector<json::value> rows = rows_of("[1,2,3,4,5]");
    paginate_in_place(rows, c.offset, c.limit);
    EXPECT_EQ(text_of(rows), c.want);
  }
}

TEST(SortByKeys, StableMultiKeyInValueOrder) {
  std::vector<json::value> rows =
      rows_of(R"([{"i":0,"a":2,"b":"x"},{"i":1,"a":1},{"i":2,"a":2,"b":1},{"i":3,"a":"s"},)"
              R"({"i":4},{"i":5,"a":1},{"i":6,"a":-0.0},{"i":7,"a":0}])");
  // Missing sorts as null (first); -0 before 0; numbers before strings;
  // ties keep their order; b DESC puts the string before the number.
  sort_by_keys(rows, {{"a", false}, {"b", true}});
  std::string order;
  for (const json::value& r : rows) order += json::to_string(r.at("i"));
  EXPECT_EQ(order, "46715023");
}

TEST(SortByKeys, NodesSortByPseudoFields) {
  // The documents carry misleading `_seq` values: sorted by them, "a" with 99 would come first. By
  // the nodes' own numbers 10, 9 and 2 the order is b, c, a.
  std::vector<store::Node> nodes = {make_node("b", R"({"_seq":0})", 10),
                                    make_node("a", R"({"_seq":99})", 2), make_node("c", "{}", 9)};
  sort_by_keys(nodes, {{"_seq", true}});
  EXPECT_EQ(nodes[0].id, "b");
  EXPECT_EQ(nodes[1].id, "c");
  EXPECT_EQ(nodes[2].id, "a");
  sort_by_keys(nodes, {{"_id", false}});
  EXPECT_EQ(nodes[0].id, "a");
  EXPECT_EQ(nodes[2].id, "c");
}

// Runs only the aggregate stage on the given documents, with their index as the id, and gives the
// resulting rows as one text.
std::string aggregate_text(std::string_view query, const std::vector<std::string>& docs) {
  Query q = parse(query);
  std::vector<NodeRef> nodes;
  for (size_t i = 0; i < docs.size(); ++i)
    nodes.push_back(std::make_shared<const store::Node>(make_node(std::to_string(i), docs[i])));
  return text_of(finish_aggregate(nodes, q));
}

// `count` is the number of nodes in the group, whether or not they hold a number, while the
// function uses only numeric values. So AVG over 1, 2 and "x" has a count of 3 but a value of 3 /
// 2 = 1.5. With no numbers at all the value is null. Without GROUP BY an empty input still gives
// one row; with it there are no groups and so no rows. A missing group key falls under the text
// "null".
TEST(Aggregate, Results) {
  // Number types matter in the expected text. Integers sum to an integer, one fraction makes the
  // sum a double, and AVG is a double even for 2 and 2. 9223372036854775807 + 1 does not fit a
  // signed 64-bit integer and becomes 9.223372036854776e+18.
  struct Case {
    std::string query;
    std::vector<std::string> docs;
    std::string want;
  } cases[] = {
      {"FROM c COUNT", {}, R"([{"count":0,"value":0}])"},
      {"FROM c SUM price", {}, R"([{"count":0,"sum_price":null,"value":null}])"},
      {"FROM c GROUP BY k", {}, "[]"},
      {"FROM c GROUP BY k SUM n",
       {R"({"k":"a","n":1})", R"({"n":5})", R"({"k":"a","n":2})"},
       R"([{"k":"a","count":2,"sum_n":3,"value":3},{"k":"null","count":1,"sum_n":5,"value":5}])"},
      {"FROM c SUM n", {R"({"n":1})", R"({"n":2.5})"}, R"([{"count":2,"sum_n":3.5,"value":3.5}])"},
      // Integer overflow falls back to the double sum.
      {"FROM c SUM n",
       {R"({"n":9223372036854775807})", R"({"n":1})"},
       R"([{"count":2,"sum_n":9.223372036854776e+18,"value":9.223372036854776e+18}])"},
      // An unsigned value above the signed range is a double.
      {"FROM c MAX n",
       {R"({"n":18446744073709551615})", R"({"n":1})"},
       R"([{"count":2,"max_n":1.8446744073709552e+19,"value":1.8446744073709552e+19}])"},
      {"FROM c AVG n",
       {R"({"n":1})", R"({"n":2})", R"({"n":"x"})"},
       R"([{"count":3,"avg_n":1.5,"value":1.5}])"},
      {"FROM c AVG n", {R"({"n":2})", R"({"n":2})"}, R"([{"count":2,"avg_n":2.0,"value":2.0}])"},
      {"FROM c MIN n", {R"({"n":3})", R"({"n":1})"}, R"([{"count":2,"min_n":1,"value":1}])"},
      {"FROM c MIN n", {R"({"n":3})", R"({"n":1.5})"}, R"([{"count":2,"min_n":1.5,"value":1.5}])"},
      {"FROM c MAX n", {R"({"n":-3})", R"({"n":-7})"}, R"([{"count":2,"max_n":-3,"value":-3}])"},
      {"FROM c SUM n", {R"({"n":"1"})"}, R"([{"count":1,"sum_n":null,"value":null}])"},
      // A sum that leaves the finite doubles is null.
      {"FROM c SUM n",
       {R"({"n":1e308})", R"({"n":1e308})"},
       R"([{"count":2,"sum_n":null,"value":null}])"},
      // Group keys are texts and sort as texts.
      {"FROM c GROUP BY n",
       {R"({"n":9})", R"({"n":10})", R"({"n":9})"},
       R"([{"n":"10","count":1,"value":1},{"n":"9","count":2,"value":2}])"},
      {"FROM c GROUP BY k",
       {R"({"k":[1,2]})", R"({"k":5.5})", R"({"k":true})"},
       R"([{"k":"5.5","count":1,"value":1},{"k":"[1,2]","count":1,"value":1},{"k":"true","count":1,"value":1}])"},
      {"FROM c GROUP BY k ORDER BY count DESC",
       {R"({"k":"a"})", R"({"k":"b"})", R"({"k":"b"})"},
       R"([{"k":"b","count":2,"value":2},{"k":"a","count":1,"value":1}])"},
      {"FROM c GROUP BY k HAVING count > 1",
       {R"({"k":"a"})", R"({"k":"b"})", R"({"k":"b"})"},
       R"([{"k":"b","count":2,"value":2}])"},
      {"FROM c COUNT HAVING value > 10 LIMIT 1", {"{}"}, "[]"},
      {"FROM c GROUP BY k OFFSET 1 LIMIT 1",
       {R"({"k":"c"})", R"({"k":"a"})", R"({"k":"b"})"},
       R"([{"k":"b","count":1,"value":1}])"},
      // A group field named like a later key keeps the first place and takes its value.
      {"FROM c GROUP BY count", {R"({"count":"x"})"}, R"([{"count":1,"value":1}])"},
  };
  // The later clauses work on the finished group rows: HAVING and ORDER BY can use `count` or
  // `value`, and paging comes after the groups are sorted. Keys c, a, b become a, b, c, and OFFSET
  // 1 LIMIT 1 then picks b.
  for (const Case& c : cases) {
    EXPECT_EQ(aggregate_text(c.query, c.docs), c.want) << c.query;
  }
}

TEST(QueryRows, FilterSortAndPage) {
  std::vector<json::value> rows =
      rows_of(R"([{"n":"b","x":2},{"n":"a","x":1},{"n":"c","x":3},{"n":"d"}])");
  // The row "d" has no `x`; it reads as null, fails `x >= 2` and drops out.
  EXPECT_EQ(text_of(query_rows(parse("FROM t WHERE x >= 2 ORDER BY n DESC"), rows)),
            R"([{"n":"c","x":3},{"n":"b","x":2}])");
  // Here the missing `x` sorts first, so the order is d, a, b, c. The offset skips d, and the
  // limit keeps a and b.
  EXPECT_EQ(text_of(query_rows(parse("FROM t ORDER BY x OFFSET 1 LIMIT 2"), rows)),
            R"([{"n":"a","x":1},{"n":"b","x":2}])");
}

// When several unsupported clauses are present the message names one by a fixed precedence, not by
// position in the text: AS OF is reported although HAVING stands before it. The other pairs put
// VALID AS OF and TRAVERSE ahead of SEARCH, SEARCH ahead of an aggregate, and an aggregate ahead
// of HAVING.
TEST(QueryRows, RefusesClausesInOrder) {
  const std::string tail =
      " — a catalogue is synthesised from the current database, so it has no history, no causal "
      "edges and nothing to aggregate. Query the collection itself for those";
  struct Case {
    std::string query, clause;
  } cases[] = {
      {"FROM pg_class TRACE caused_by", "TRACE"},
      {"FROM pg_class HAVING count > 1 AS OF 3", "AS OF"},
      {"FROM pg_class SEARCH \"x\" VALID AS OF \"2024\"", "VALID AS OF"},
      {"FROM pg_class TRAVERSE r SEARCH \"x\"", "TRAVERSE"},
      {"FROM pg_class COUNT SEARCH \"x\"", "SEARCH"},
      {"FROM pg_class GROUP BY k HAVING count > 1", "an aggregate"},
      {"FROM pg_class HAVING count > 1", "HAVING"},
  };
  for (const Case& c : cases) {
    try {
      // No rows are passed in, so the refusal has to come from the query alone and not from work
      // on the data.
      query_rows(parse(c.query), {});
      // Reached only if nothing was thrown; without it a query that is wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << c.query;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(),
                c.clause + " is not supported on the catalogue table \"pg_class\"" + tail);
      EXPECT_EQ(e.chain().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kelm::kelmql

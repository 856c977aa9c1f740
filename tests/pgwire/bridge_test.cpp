/*
 * Runs SQL text through try_catalog_select over a small in-memory store and checks who takes it
 * and what comes back. An outcome is Answered, Declined or Failed; small helpers flatten an answer
 * to one text per row and an error packet to its code and message, so most tests are tables of SQL
 * and expected text. The switch set_sql_engine_for_collections decides whether ordinary
 * collections go to the evaluator as well as catalogue relations. It lives outside the fixture,
 * which therefore clears it before and after each test. The last tests use execute_stmt instead,
 * to look at EXPLAIN output.
 */
#include "pgwire/bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "pgwire/classify.h"
#include "pgwire/route.h"

namespace kelm::pgwire {
namespace {

struct Fields {
  std::string code, message;
};

// Walks the wire form of a PostgreSQL ErrorResponse: one type byte and a four-byte length, hence
// the start at 5, then fields made of a tag byte and a NUL-terminated text. A zero byte in the
// place of a tag ends the list. A field of C, 42601 and a NUL sets code to 42601; tags other than
// C and M are stepped over. With no such field the string stays empty.
Fields error_of(const BridgeOutcome& o) {
  Fields f;
  const std::string& b = o.error.bytes;
  for (size_t i = 5; i < b.size() && b[i] != '\0';) {
    const char tag = b[i++];
    const size_t end = b.find('\0', i);
    if (tag == 'C') f.code = b.substr(i, end - i);
    if (tag == 'M') f.message = b.substr(i, end - i);
    // end is on the field's NUL, so the next tag, or the closing zero byte, is one further on.
    i = end + 1;
  }
  return f;
}

// The cells of an answer, one text per row: values in column order, joined by "|".
std::vector<std::string> cells(const BridgeOutcome& o) {
  // The columns drive the inner loop, not the keys of the row object, so a key without a column is
  // left out and each row gets the same number of cells.
  std::vector<std::string> out;
  for (const auto& r : o.executed.rows) {
    std::string line;
    for (size_t i = 0; i < o.executed.columns.size(); ++i) {
      if (i) line += '|';
      // The lookup goes by source, not by the name shown to the client. An absent key and a key
      // holding JSON null both print as NULL.
      const json::value* v = r.as_object().if_contains(o.executed.columns[i].source);
      if (!v || v->is_null()) {
        line += "NULL";
      } else if (v->is_string()) {
        // Strings go in without JSON quotes, so an empty one leaves nothing between two bars, and
        // the string NULL would look like a null.
        line += v->get_string();
      } else {
        // Numbers and booleans keep their JSON spelling, which is why expected rows in this file
        // say false and not f.
        line += json::to_string(*v);
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

using V = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, and with it a fresh store, so documents
// put by one test are not seen by the next. The data is small enough to check by hand: customer c1
// (Ann) has orders 1 and 3 with qty 5 and 9, customer c2 (Bob) has order 2 with qty 2.
class BridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<db::Db> db = db::Db::in_memory();
  void SetUp() override {
    // Tests that need the evaluator over collections turn the switch on themselves; the others
    // rely on finding it off.
    set_sql_engine_for_collections(false);
    put("orders", "1", R"({"qty":5,"name":"a","cust":"c1"})");
    put("orders", "2", R"({"qty":2,"name":"b","cust":"c2"})");
    put("orders", "3", R"({"qty":9,"name":"c","cust":"c1"})");
    put("customers", "c1", R"({"cname":"Ann"})");
    put("customers", "c2", R"({"cname":"Bob"})");
  }
  // The switch is not a member, so it would outlive this fixture object if it were not put back
  // here, even after a test that stopped at a failed ASSERT.
  void TearDown() override { set_sql_engine_for_collections(false); }
  void put(std::string_view coll, std::string_view id, std::string_view doc) {
    db->put(coll, id, json::parse(doc), {});
  }
  BridgeOutcome run(std::string_view sql) { return try_catalog_select(sql, db); }
  V answer(std::string_view sql) {
    BridgeOutcome o = run(sql);
    // Adds the server's own message, since the check on kind alone would show no reason. Both
    // reports are non-fatal, so a table-driven test goes on to its next case. A Declined outcome
    // trips only the second check.
    if (o.kind == BridgeOutcome::Kind::Failed) ADD_FAILURE() << sql << ": " << error_of(o).message;
    EXPECT_EQ(o.kind, BridgeOutcome::Kind::Answered) << sql;
    return cells(o);
  }
};

// The result includes the surrounding quotes, and an inner quote or backslash gets a backslash in
// front: the five characters of the first input come out as nine. Empty input still gives a pair
// of quotes.
TEST_F(BridgeTest, KelmqlString) {
  EXPECT_EQ(kelmql_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(kelmql_string(""), "\"\"");
}

// With the switch off, one catalogue relation anywhere in the joins is enough to own the whole
// statement, even beside a collection. Text that does not parse, or that reads no relation at all,
// is not owned.
TEST_F(BridgeTest, Ownership) {
  EXPECT_TRUE(sql_engine_owns("SELECT relname FROM pg_catalog.pg_class"));
  EXPECT_TRUE(sql_engine_owns("SELECT * FROM orders o JOIN pg_type t ON true"));
  EXPECT_FALSE(sql_engine_owns("SELECT * FROM orders"));
  EXPECT_FALSE(sql_engine_owns("SELEC x FROM orders"));
  // Upper case PG_CLASS is not owned, so the spelling of a catalogue name matters here.
  EXPECT_FALSE(sql_engine_owns("SELECT * FROM PG_CLASS"));
  EXPECT_FALSE(sql_engine_owns("SELECT 1"));
  // The same plain SELECT that was not owned above now is, and try_catalog_select answers it.
  set_sql_engine_for_collections(true);
  EXPECT_TRUE(sql_engine_owns("SELECT * FROM orders"));
  EXPECT_EQ(run("SELECT * FROM orders").kind, BridgeOutcome::Kind::Answered);
}

// The translation-first path must never take a statement the evaluator owns.
// The classifier's shortcut: a text the evaluator cannot own is translated
// without an evaluator parse; whether that gave a statement.
bool translate_if_not_evaluator(std::string_view sql) {
  // The order is the point of the shortcut: classify runs only once evaluator_may_own has ruled
  // the evaluator out from the text.
  return !evaluator_may_own(sql) && classify(sql).stmt.has_value();
}

// Checks an implication in one direction only: if the shortcut translates a statement,
// sql_engine_owns must be false for it. The shortcut may pass on a statement that turns out not to
// be owned, which costs a parse but not a wrong route. The list therefore mixes plain statements
// with catalogue names that are qualified, quoted, in mixed case, joined, or merely text in a
// literal.
TEST_F(BridgeTest, TranslationFirstAgreesWithOwnership) {
  const std::string_view statements[] = {
      "SELECT * FROM orders WHERE _id = '1'",
      "INSERT INTO orders (qty) VALUES (1)",
      "SELECT 1",
      "SELECT CASE WHEN qty > 1 THEN 'many' ELSE 'one' END FROM orders",
      "SELECT upper('a')",
      "SELECT relname FROM pg_catalog.pg_class",
      "select * from PG_TYPE",
      "SELECT * FROM Information_Schema.Tables",
      "SELECT * FROM orders o JOIN pg_type t ON true",
      "SELECT * FROM \"pg_class\"",
      "SELECT * FROM orders WHERE name = 'pg_'",
  };
  // Ownership depends on the switch, so the rule has to hold in both positions.
  for (bool engine : {false, true}) {
    set_sql_engine_for_collections(engine);
    for (std::string_view sql : statements) {
      if (translate_if_not_evaluator(sql)) {
        EXPECT_FALSE(sql_engine_owns(sql)) << sql << " engine " << engine;
      }
    }
  }
  set_sql_engine_for_collections(false);
  // The loop would also pass if the shortcut never fired, so these lines pin that it does fire for
  // ordinary statements. The literal 'pg_' in the third one is enough to keep it off the shortcut.
  EXPECT_TRUE(translate_if_not_evaluator("SELECT * FROM orders WHERE _id = '1'"));
  EXPECT_TRUE(translate_if_not_evaluator("SELECT 1"));
  EXPECT_FALSE(translate_if_not_evaluator("SELECT * FROM orders WHERE name = 'pg_'"));
  // With collections going to the evaluator, the statement that took the shortcut a moment ago no
  // longer may.
  set_sql_engine_for_collections(true);
  EXPECT_FALSE(translate_if_not_evaluator("SELECT * FROM orders WHERE _id = '1'"));
}

// Declined differs from Failed: it carries no error for the client. With the switch off this
// covers collections, writes, and even a misspelt SELECT, as long as the text does not mention the
// catalogue; ParseFailureMentioningCatalogue has the other side.
TEST_F(BridgeTest, DeclinesWhatItDoesNotOwn) {
  for (std::string_view sql : {"SELECT * FROM orders", "SELEC x FROM orders",
                               "DELETE FROM orders WHERE id = '1'", "INSERT INTO t VALUES (1)"})
    EXPECT_EQ(run(sql).kind, BridgeOutcome::Kind::Declined) << sql;
}

TEST_F(BridgeTest, CatalogueQueries) {
  // The switch stays off, so catalogue relations are answered without it. The literal oids must
  // come out the same for each fresh store, as the \d steps feed the oid from the first query into
  // the next. Columns of orders come back as cust, name, qty although the documents were written
  // in another order, and qty is bigint because its values are whole numbers. pg_settings exists
  // but has no rows. The two bars that end the last rows are attidentity and attgenerated, which
  // are empty text and not null.
  const std::pair<std::string_view, V> cases[] = {
      {"SELECT relname, relkind FROM pg_catalog.pg_class ORDER BY relname",
       {"customers|r", "orders|r"}},
      {"SELECT oid, datname FROM pg_database", {"1451262954|kelm"}},
      {"SELECT c.oid FROM pg_class c WHERE c.relname = 'orders'", {"582081356"}},
      {"SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
       "ORDER BY 1",
       {"customers", "orders"}},
      {"SELECT column_name, data_type FROM information_schema.columns WHERE table_name = "
       "'orders' AND column_name IN ('cust', 'name', 'qty') ORDER BY ordinal_position",
       {"cust|text", "name|text", "qty|bigint"}},
      {"SELECT nspname FROM pg_namespace ORDER BY oid",
       {"pg_catalog", "public", "information_schema"}},
      {"SELECT count(*) FROM pg_settings", {"0"}},
      // psql \dn
      {"SELECT n.nspname AS \"Name\",\n  pg_catalog.pg_get_userbyid(n.nspowner) AS \"Owner\"\n"
       "FROM pg_catalog.pg_namespace n\nWHERE n.nspname !~ '^pg_' AND n.nspname <> "
       "'information_schema'\nORDER BY 1;",
       {"public|kelm"}},
      // psql \dt
      {"SELECT n.nspname as \"Schema\",\n  c.relname as \"Name\",\n  CASE c.relkind WHEN 'r' "
       "THEN 'table' WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' WHEN 'i' THEN "
       "'index' WHEN 'S' THEN 'sequence' WHEN 't' THEN 'TOAST table' WHEN 'f' THEN 'foreign "
       "table' WHEN 'p' THEN 'partitioned table' WHEN 'I' THEN 'partitioned index' END as "
       "\"Type\",\n  pg_catalog.pg_get_userbyid(c.relowner) as \"Owner\"\nFROM "
       "pg_catalog.pg_class c\n     LEFT JOIN pg_catalog.pg_namespace n ON n.oid = "
       "c.relnamespace\n     LEFT JOIN pg_catalog.pg_am am ON am.oid = c.relam\nWHERE "
       "c.relkind IN ('r','p','')\n      AND n.nspname <> 'pg_catalog'\n      AND n.nspname !~ "
       "'^pg_toast'\n      AND n.nspname <> 'information_schema'\n  AND "
       "pg_catalog.pg_table_is_visible(c.oid)\nORDER BY 1,2;",
       {"public|customers|table|kelm", "public|orders|table|kelm"}},
      // psql \l
      {"SELECT d.datname as \"Name\",\n       pg_catalog.pg_get_userbyid(d.datdba) as "
       "\"Owner\",\n       pg_catalog.pg_encoding_to_char(d.encoding) as \"Encoding\",\n       "
       "d.datcollate as \"Collate\",\n       d.datctype as \"Ctype\",\n       "
       "pg_catalog.array_to_string(d.datacl, E'\\n') AS \"Access privileges\"\nFROM "
       "pg_catalog.pg_database d\nORDER BY 1;",
       {"kelm|kelm|UTF8|C|C|NULL"}},
      // psql \d orders, first step
      {"SELECT c.oid,\n  n.nspname,\n  c.relname\nFROM pg_catalog.pg_class c\n     LEFT JOIN "
       "pg_catalog.pg_namespace n ON n.oid = c.relnamespace\nWHERE c.relname "
       "OPERATOR(pg_catalog.~) '^(orders)$' COLLATE pg_catalog.default\n  AND "
       "pg_catalog.pg_table_is_visible(c.oid)\nORDER BY 2, 3;",
       {"582081356|public|orders"}},
      // psql \d orders, the columns
      {"SELECT a.attname,\n  pg_catalog.format_type(a.atttypid, a.atttypmod),\n  (SELECT "
       "pg_catalog.pg_get_expr(d.adbin, d.adrelid, true)\n   FROM pg_catalog.pg_attrdef d\n   "
       "WHERE d.adrelid = a.attrelid AND d.adnum = a.attnum AND a.atthasdef),\n  "
       "a.attnotnull,\n  (SELECT c.collname FROM pg_catalog.pg_collation c, pg_catalog.pg_type "
       "t\n   WHERE c.oid = a.attcollation AND t.oid = a.atttypid AND a.attcollation <> "
       "t.typcollation) AS attcollation,\n  a.attidentity,\n  a.attgenerated\nFROM "
       "pg_catalog.pg_attribute a\nWHERE a.attrelid = '582081356' AND a.attnum > 0 AND NOT "
       "a.attisdropped AND a.attname IN ('qty', 'name')\nORDER BY a.attnum;",
       {"name|text|NULL|false|NULL||", "qty|bigint|NULL|false|NULL||"}},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(answer(sql), want) << sql;
}

// The tag is the bare word SELECT, with count_in_tag set to say that the row count belongs in it.
// The column takes the alias r as its name, and an answer carries plan lines even though nobody
// asked for EXPLAIN.
TEST_F(BridgeTest, ResultShape) {
  BridgeOutcome o = run("SELECT relname AS r FROM pg_class");
  ASSERT_EQ(o.kind, BridgeOutcome::Kind::Answered);
  EXPECT_EQ(o.executed.tag, "SELECT");
  EXPECT_TRUE(o.executed.returns_rows);
  EXPECT_TRUE(o.executed.count_in_tag);
  ASSERT_EQ(o.executed.columns.size(), 1u);
  EXPECT_EQ(o.executed.columns[0].name, "r");
  EXPECT_FALSE(o.plan_lines.empty());
}

TEST_F(BridgeTest, Refusals) {
  // Most cases read collections, which would be declined and not refused with the switch off.
  set_sql_engine_for_collections(true);
  const std::string conflict =
      " in one statement. This endpoint reads each collection once per statement, so it cannot "
      "serve both — and answering from either one would silently return the same rows for both "
      "arms, which is the comparison failing to be a comparison. Ask the two questions "
      "separately.";
  const std::string two =
      ". This endpoint reads each collection once, so it cannot serve both. Ask the two "
      "questions separately.";
  const std::string on_catalogue =
      " — a catalogue is synthesised from the store's current shape rather than read from the "
      "log, so it has no history to reach and no document text to search. Ignoring the clause "
      "would answer your question with present-day rows and look like it worked";
  const std::string hidden =
      " inside a FROM subquery or a later set-operation arm is not supported — this endpoint "
      "reads each collection once per statement, at the point its top-level FROM and JOIN items "
      "give, so the clause would be ignored and the read would answer with present-day rows. "
      "Put the AS OF SYSTEM TIME on a top-level FROM or JOIN item.";
  struct Case {
    std::string_view sql, code;
    std::string message;
  };
  // Messages are compared whole, so a change of wording must be made here too. Code 0A000 marks a
  // read this endpoint cannot serve, 42601 a clause on a catalogue relation or an unknown name.
  // Orders and public.orders count as one collection for the conflict check, and a read without AS
  // OF counts as one at the tip, so tip against 5 clashes just as 3 against 5 does. An AS OF
  // inside a subquery or a later UNION arm is refused even when nothing conflicts with it.
  const Case cases[] = {
      {"SELECT * FROM orders AS OF SYSTEM TIME 3 a JOIN orders AS OF SYSTEM TIME 5 b ON a.id = "
       "b.id",
       "0A000", "\"orders\" is read AS OF 3 and 5" + conflict},
      {"SELECT * FROM Orders a JOIN public.orders AS OF SYSTEM TIME 5 b ON a.id = b.id", "0A000",
       "\"orders\" is read at the tip and AS OF 5" + conflict},
      {"SELECT * FROM orders VALID AS OF '2024-01-01' a JOIN orders VALID AS OF '2024-02-01' b "
       "ON true",
       "0A000",
       "\"orders\" is read with two different VALID AS OF arguments in one statement "
       "(\"2024-01-01\" and \"2024-02-01\")" +
           two},
      {"SELECT * FROM orders SEARCH 'x' a JOIN orders SEARCH 'y' b ON true", "0A000",
       "\"orders\" is read with two different SEARCH arguments in one statement (\"x\" and "
       "\"y\")" +
           two},
      {"SELECT * FROM pg_class AS OF SYSTEM TIME 4", "42601",
       "AS OF SYSTEM TIME is not supported on the catalogue relation \"pg_class\"" + on_catalogue},
      {"SELECT * FROM pg_catalog.pg_type SEARCH 'x'", "42601",
       "SEARCH is not supported on the catalogue relation \"pg_type\"" + on_catalogue},
      {"SELECT * FROM (SELECT * FROM orders AS OF SYSTEM TIME 1) s", "0A000",
       "AS OF SYSTEM TIME on \"orders\"" + hidden},
      {"SELECT qty FROM orders UNION SELECT qty FROM orders AS OF SYSTEM TIME 1", "0A000",
       "AS OF SYSTEM TIME on \"orders\"" + hidden},
      {"SELECT * FROM \"odd name\"", "42601", "relation \"odd name\" does not exist"},
  };
  for (const Case& c : cases) {
    BridgeOutcome o = run(c.sql);
    // Fatal, because error_of would have no packet to read otherwise; it also ends the loop, so
    // later cases are not run.
    ASSERT_EQ(o.kind, BridgeOutcome::Kind::Failed) << c.sql;
    const Fields f = error_of(o);
    EXPECT_EQ(f.code, c.code) << c.sql;
    EXPECT_EQ(f.message, c.message) << c.sql;
  }
}

// Without a store, a collection is reported as a missing relation, while the catalogue still
// answers with its three namespaces, the same three that CatalogueQueries lists.
TEST_F(BridgeTest, NoDatabase) {
  set_sql_engine_for_collections(true);
  BridgeOutcome o = try_catalog_select("SELECT * FROM orders", nullptr);
  ASSERT_EQ(o.kind, BridgeOutcome::Kind::Failed);
  EXPECT_EQ(error_of(o).code, "42601");
  EXPECT_EQ(error_of(o).message, "relation \"orders\" does not exist");
  EXPECT_EQ(cells(try_catalog_select("SELECT count(*) FROM pg_namespace", nullptr)), V{"3"});
}

TEST_F(BridgeTest, ParseFailureMentioningCatalogue) {
  // Neither text can be run, but both contain a pg_ name, so they fail with a reason and are not
  // declined. The second is a DELETE on a name that only starts like a catalogue relation; the
  // same DELETE on orders is declined.
  for (std::string_view sql :
       {"SELECT * FROM pg_class WHERE", "DELETE FROM pg_temp_rows WHERE id = '1'"}) {
    BridgeOutcome o = run(sql);
    ASSERT_EQ(o.kind, BridgeOutcome::Kind::Failed) << sql;
    const Fields f = error_of(o);
    EXPECT_EQ(f.code, "0A000");
    // Only the start is compared, since the rest is the particular reason and differs between the
    // two statements.
    EXPECT_TRUE(
        f.message.starts_with("this catalogue query uses SQL this endpoint does not implement: "))
        << f.message;
  }
}

TEST_F(BridgeTest, EvaluatorOverCollections) {
  set_sql_engine_for_collections(true);
  // In the self join, order c belongs to c1, so b.cust = c1 picks a and c. In the LEFT JOIN the
  // test qty > 100 sits in ON, where it matches no order but keeps both customers with a NULL
  // name; in WHERE it would remove them. UNION ALL has no ORDER BY, so its row shows that the
  // first arm comes first.
  const std::pair<std::string_view, V> cases[] = {
      {"SELECT name FROM orders WHERE qty > 3 ORDER BY name", {"a", "c"}},
      {"SELECT name FROM orders WHERE cust = 'c1' AND lower(name) = 'c'", {"c"}},
      {"SELECT o.name, c.cname FROM orders o JOIN customers c ON c._id = o.cust ORDER BY o.name",
       {"a|Ann", "b|Bob", "c|Ann"}},
      {"SELECT a.name FROM orders a JOIN orders b ON a.cust = b.cust WHERE b.name = 'c' ORDER BY "
       "1",
       {"a", "c"}},
      {"SELECT c.cname, o.name FROM customers c LEFT JOIN orders o ON o.cust = c._id AND o.qty > "
       "100 WHERE o.name IS NULL ORDER BY 1",
       {"Ann|NULL", "Bob|NULL"}},
      {"SELECT count(*) FROM public.orders", {"3"}},
      // Collection names keep their case; a collection never written reads as empty.
      {"SELECT count(*) FROM ORDERS", {"0"}},
      {"SELECT name FROM orders WHERE cust IN ('c2') UNION ALL SELECT cname FROM customers "
       "WHERE cname = 'Ann'",
       {"b", "Ann"}},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(answer(sql), want) << sql;
}

// Reads build their documents with only the keys the statement names: a key
// named only in ORDER BY, a correlated subquery, HAVING or an unqualified
// column still reads as written, and so do the node's own keys.
TEST_F(BridgeTest, NarrowedReadsKeepWhatTheStatementReads) {
  set_sql_engine_for_collections(true);
  // Each case fails if one key is dropped from the built documents. Without qty the first could
  // not sort 9, 5, 2 into c, a, b. For HAVING, c1 has max 9 and sum 5 + 9 = 14, while c2 with max
  // 2 goes. The last reads _coll, _seq and _hash, which no put document contains.
  const std::pair<std::string_view, V> cases[] = {
      {"SELECT name FROM orders ORDER BY qty DESC", {"c", "a", "b"}},
      {"SELECT cname FROM customers c WHERE EXISTS (SELECT 1 FROM orders o WHERE o.cust = c._id "
       "AND o.qty > 8)",
       {"Ann"}},
      {"SELECT cust, sum(qty) FROM orders GROUP BY cust HAVING max(qty) > 5", {"c1|14"}},
      {"SELECT o.name, cname FROM orders o JOIN customers c ON c._id = o.cust WHERE qty = 2",
       {"b|Bob"}},
      {"SELECT _coll, _seq > 0, length(_hash) FROM customers WHERE _id = 'c2'",
       {"customers|true|64"}},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(answer(sql), want) << sql;
}

TEST_F(BridgeTest, TimeTravelAndSearchReachTheRead) {
  set_sql_engine_for_collections(true);
  // Keeps the sequence number of the first write, before the same id is overwritten and a second
  // note is added. A read at that number must see the old text and one row. The self join uses the
  // number on both sides, which is allowed because the two reads agree.
  const uint64_t seq = db->put("notes", "1", json::parse(R"({"t":"old apple"})"), {}).seq;
  put("notes", "1", R"({"t":"new pear"})");
  put("notes", "2", R"({"t":"apple pie"})");
  EXPECT_EQ(answer(fmt::format("SELECT t FROM notes AS OF SYSTEM TIME {}", seq)), V{"old apple"});
  EXPECT_EQ(answer(fmt::format("SELECT a.t FROM notes AS OF SYSTEM TIME {0} a JOIN notes AS OF "
                               "SYSTEM TIME {0} b ON a._id = b._id",
                               seq)),
            V{"old apple"});
  // Without AS OF the search sees current text only: note 1 held apple once but now says new pear,
  // so note 2 alone matches. The query after it lets both texts through WHERE, so a second row
  // would show that SEARCH had been lost.
  EXPECT_EQ(answer("SELECT t FROM notes SEARCH 'apple' ORDER BY t"), V{"apple pie"});
  // A pushed predicate that KELMQL refuses is dropped on the retry; SEARCH stays.
  EXPECT_EQ(answer("SELECT t FROM notes SEARCH 'apple' WHERE t = 'apple pie' OR t = 'new pear'"),
            V{"apple pie"});
}

TEST_F(BridgeTest, ExplainOfEvaluatorStatement) {
  Session session;
  // Goes through execute_stmt, since EXPLAIN is a statement around the SELECT; the plan must be
  // more than a single line.
  StmtResult r = execute_stmt("EXPLAIN SELECT relname FROM pg_class", "kelm", db, false, session);
  auto* e = std::get_if<Executed>(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->tag, "EXPLAIN");
  EXPECT_GT(e->rows.size(), 1u);
}

// The budget line comes after the plan, just before the closing line, and only
// when the last join was given a budget.
TEST_F(BridgeTest, ExplainShowsTheJoinRowBudget) {
  // Both sides come from generate_series, so neither the store nor the switch matters. The full
  // join has five rows, more than the budget of three below.
  const std::string join =
      "SELECT a.x FROM generate_series(1, 5) AS a(x) JOIN generate_series(1, 5) AS b(y) ON a.x = "
      "b.y";
  // Returns the plan as one string per row. An error result gives an empty list, so callers check
  // the size before they look at lines.
  auto lines = [&](const std::string& sql) {
    StmtResult r = execute_stmt("EXPLAIN ANALYZE " + sql, "kelm", db, false);
    std::vector<std::string> out;
    if (auto* e = std::get_if<Executed>(&r))
      for (const auto& row : e->rows) out.emplace_back(row.at("QUERY PLAN").as_string());
    return out;
  };
  const std::string budget =
      "Row budget: 3 — the join was allowed to stop once this many rows existed";
  // The join must yield the skipped row as well as the returned ones: 1 + 2 = 3, the number in the
  // budget line.
  V with = lines(join + " LIMIT 2 OFFSET 1");
  // size() is unsigned, so size() - 2 on a shorter list would wrap round to a huge index.
  ASSERT_GE(with.size(), 2u);
  EXPECT_EQ(with[with.size() - 2], budget);
  EXPECT_TRUE(with.back().starts_with("KELM reports ACTUAL rows")) << with.back();
  // ORDER BY needs all the joined rows before it can tell which two come first, so the join may
  // not stop early and no budget is given.
  V without = lines(join + " ORDER BY a.x LIMIT 2");
  // none_of is true for an empty list, so a failed statement would otherwise pass the check below.
  ASSERT_FALSE(without.empty());
  EXPECT_TRUE(std::none_of(without.begin(), without.end(),
                           [](const std::string& l) { return l.starts_with("Row budget"); }));
}

}  // namespace
}  // namespace kelm::pgwire

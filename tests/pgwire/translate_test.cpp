#include "pgwire/translate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "kelmql/parser.h"
#include "pgwire/translate_select.h"
#include "pgwire/translate_write.h"

namespace kelm::pgwire {
namespace {

using Cols = std::vector<std::pair<std::string, std::string>>;

Cols cols_of(const std::vector<Col>& cols) {
  Cols out;
  for (const Col& c : cols) out.emplace_back(c.source, c.name);
  return out;
}

std::string refusal(std::string_view sql) {
  try {
    translate(sql);
  } catch (const Refused& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(TranslateSelect, Table) {
  struct Case {
    std::string sql, kelmql;
    Cols cols;
  } cases[] = {
      {"SELECT * FROM t;;", "FROM t", {}},
      {"select * from \"T\"", "FROM T", {}},
      {"SELECT * FROM public.users", "FROM users", {}},
      {"SELECT * FROM information_schema.\"tables\"", "FROM information_schema.tables", {}},
      {"SELECT * FROM t WHERE a = 'x  y'", "FROM t WHERE a = \"x  y\"", {}},
      {"SELECT a -- note\nFROM t", "FROM t", {{"a", "a"}}},
      {"SELECT a FROM t WHERE b = '--x'", "FROM t WHERE b = \"--x\"", {{"a", "a"}}},
      {"SELECT u.a FROM t u WHERE u.b = 1", "FROM t WHERE b = 1", {{"a", "a"}}},
      {"SELECT x.a FROM t", "FROM t", {{"a", "a"}}},
      {"SELECT a AS b, c d, \"e\" FROM t", "FROM t", {{"a", "b"}, {"c", "d"}, {"e", "e"}}},
      {"SELECT name, SUM(amount) AS total FROM orders o WHERE o.region = 'EU' GROUP BY name "
       "HAVING total > 100 ORDER BY 2 DESC LIMIT 5",
       "FROM orders WHERE region = \"EU\" GROUP BY name SUM amount HAVING sum_amount > 100 ORDER "
       "BY sum_amount DESC LIMIT 5",
       {{"name", "name"}, {"sum_amount", "total"}}},
      {"SELECT COUNT(*) FROM users WHERE age >= 30",
       "FROM users COUNT WHERE age >= 30",
       {{"count", "count"}}},
      {"SELECT count(*) FROM (SELECT * FROM t WHERE x = 1 ORDER BY y) s",
       "FROM t COUNT WHERE x = 1",
       {{"count", "count"}}},
      {"SELECT count(*) AS n FROM (SELECT a FROM t)", "FROM t COUNT", {{"count", "n"}}},
      {"SELECT COUNT(*), SUM(x) FROM t", "FROM t SUM x", {{"count", "count"}, {"sum_x", "sum"}}},
      {"SELECT SUM(x), SUM(t.x) FROM t", "FROM t SUM x", {{"sum_x", "sum"}, {"sum_x", "sum"}}},
      {"SELECT region, COUNT(*) FROM t GROUP BY region HAVING COUNT(*) > 2",
       "FROM t GROUP BY region COUNT HAVING count > 2",
       {{"region", "region"}, {"count", "count"}}},
      {"SELECT region, SUM(x) AS s FROM t GROUP BY region HAVING s > 10",
       "FROM t GROUP BY region SUM x HAVING sum_x > 10",
       {{"region", "region"}, {"sum_x", "s"}}},
      {"SELECT region, COUNT(*) FROM t GROUP BY region HAVING region = 'EU'",
       "FROM t GROUP BY region COUNT HAVING region = \"EU\"",
       {{"region", "region"}, {"count", "count"}}},
      {"SELECT a, COUNT(*) FROM t", "FROM t COUNT", {{"a", "a"}, {"count", "count"}}},
      // Every name double-quoted, as query builders write them.
      {"select \"name\", \"age\" from \"people\" where \"age\" > 30 order by \"name\" asc",
       "FROM people where age > 30 ORDER BY name asc",
       {{"name", "name"}, {"age", "age"}}},
      {"SELECT * FROM \"t\" WHERE \"t\".\"col\"='it''s \"q\"'",
       "FROM t WHERE col=\"it's \\\"q\\\"\"",
       {}},
      {"SELECT * FROM t AS OF SYSTEM TIME '42'", "FROM t AS OF 42", {}},
      {"SELECT * FROM t AS OF SYSTEM TIME 7 WHERE a = 1", "FROM t AS OF 7 WHERE a = 1", {}},
      {"SELECT a, b FROM t ORDER BY 2, a DESC LIMIT 3",
       "FROM t ORDER BY b, a DESC LIMIT 3",
       {{"a", "a"}, {"b", "b"}}},
      {"SELECT a FROM t WHERE b <> 'it''s' AND c = 'back\\slash \"q\"'",
       "FROM t WHERE b != \"it's\" AND c = \"back\\\\slash \\\"q\\\"\"",
       {{"a", "a"}}},
      // A literal whose full upper case is longer does not shift positions.
      {"SELECT a FROM t WHERE n = 'straße' ORDER BY 1",
       "FROM t WHERE n = \"straße\" ORDER BY a",
       {{"a", "a"}}},
      // Non-ASCII letters around keyword letters stay part of the name.
      {"SELECT aéfrom FROM téorder WHERE éwhere = 1",
       "FROM téorder WHERE éwhere = 1",
       {{"aéfrom", "aéfrom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Stmt st;
    ASSERT_NO_THROW(st = translate(c.sql));
    auto* sel = std::get_if<Stmt::Select>(&st.v);
    ASSERT_NE(sel, nullptr);
    EXPECT_EQ(sel->kelmql, c.kelmql);
    EXPECT_EQ(cols_of(sel->columns), c.cols);
    EXPECT_NO_THROW(kelmql::parse(sel->kelmql));
  }
  // Position 0 is no position: it stays, and the query language reports it.
  EXPECT_EQ(std::get<Stmt::Select>(translate("SELECT a FROM t ORDER BY 0").v).kelmql,
            "FROM t ORDER BY 0");
}

TEST(TranslateSelect, Refusals) {
  const std::string expr_tail =
      " — supported: *, a column list, COUNT(*), or SUM/AVG/MIN/MAX(col). Compute it in your "
      "client, or read the column and map it there";
  struct Case {
    std::string sql, message;
  } cases[] = {
      {"SELECT * FROM t WHERE note = 'a join b'",
       "JOIN is not supported — KELMQL is single-collection; join in your client or model the "
       "relation with LINK/TRAVERSE"},
      {"SELECT a FROM t UNION SELECT a FROM u", "UNION is not supported"},
      {"SELECT rank() OVER (ORDER BY a) FROM t", "window functions are not supported"},
      {"SELECT DISTINCT a FROM t",
       "DISTINCT is not supported — GROUP BY <col> gives the distinct values with counts"},
      {"SELECT version() AS v", "SELECT without FROM is not supported on this endpoint"},
      {"SELECT 1 AS one", "SELECT without FROM is not supported on this endpoint"},
      {"SELECT a FROM", "expected a collection name after FROM"},
      {"SELECT count(*) FROM (SELECT * FROM t LIMIT 5) s",
       "subqueries in FROM are not supported — except `SELECT count(*) FROM (…)`, which is "
       "rewritten to a flat count when the inner query has no LIMIT, OFFSET, DISTINCT, GROUP BY "
       "or aggregate of its own (any of those would make the two counts different numbers)"},
      {"SELECT * FROM a,b", "selecting from more than one collection is not supported (no JOIN)"},
      {"SELECT * FROM a x, b y",
       "selecting from more than one collection is not supported (no JOIN)"},
      {"SELECT * FROM a , b", "selecting from more than one collection is not supported (no JOIN)"},
      {"SELECT a,,b FROM t", "empty column in the select list"},
      {"SELECT SUM(*) FROM t", "SUM() needs a column"},
      {"SELECT SUM(x), AVG(y) FROM t",
       "only one of SUM/AVG/MIN/MAX is supported per statement (already have \"SUM x\", then "
       "\"AVG y\") — KELMQL's grouped row carries the group key, `count`, and ONE named "
       "aggregate"},
      {"SELECT 1 + 1 FROM t",
       "expressions in the select list are not supported (\"1 + 1\")" + expr_tail},
      {"SELECT 1 FROM t", "expressions in the select list are not supported (\"1\")" + expr_tail},
      {"SELECT a FROM t AS u WHERE x.b = 1",
       "no table or alias named \"x\" in this query — this statement reads \"t\" (aliased \"u\"), "
       "and a qualifier naming anything else would have to be answered from a relation that is "
       "not in its FROM clause"},
      {"SELECT * FROM t AS OF SYSTEM TIME '2024-01-01'",
       "AS OF SYSTEM TIME takes a KELM sequence number here, not a timestamp (got "
       "\"2024-01-01\"). KELM's history is sequence-addressed and never garbage-collected, so a "
       "seq is exact where a wall-clock time would be approximate"},
      {"SELECT a FROM t ORDER BY 2", "ORDER BY 2 is out of range: the select list has 1 column(s)"},
      {"SELECT * FROM t ORDER BY 1",
       "ORDER BY 1 is a select-list POSITION, and `SELECT *` has no list to index — name the "
       "column instead"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a, b",
       "GROUP BY takes one key here (got \"a\" and more) — KELMQL groups by a single field, and "
       "grouping by only the first would aggregate over rows the query meant to keep apart"},
      {"SELECT a FROM t GROUP BY b",
       "column \"a\" must appear in the GROUP BY clause or be used in an aggregate function — a "
       "grouped row carries the group key, `count`, and the aggregate, nothing else"},
      {"SELECT b, SUM(x) FROM t GROUP BY b HAVING y > 1",
       "HAVING names \"y\", which this grouped row does not carry. It has the group key (\"b\"), "
       "plus sum_x. Filtering on anything else would answer zero rows rather than report a "
       "mistake"},
      {"SELECT a FROM t HAVING y > 1",
       "HAVING names \"y\", which this grouped row does not carry. It has the group key. "
       "Filtering on anything else would answer zero rows rather than report a mistake"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.sql), c.message) << c.sql;
}

// Names that would read back as more than one word are never written into
// query text.
TEST(TranslateSelect, NamesThatAreNotOneWordRefused) {
  for (std::string sql : {"SELECT * FROM \"a(b\"", "SELECT SUM(\"a b\") FROM t",
                          "SELECT SUM(a+b) FROM t", "SELECT \"a$b\" FROM t ORDER BY 1",
                          "SELECT COUNT(*) FROM t GROUP BY \"a(b\"", "DELETE FROM \"t\\\" WHERE\"",
                          "UPDATE \"t$\" SET a = 1", "SELECT a FROM t WHERE \"a b\" = 1",
                          "SELECT a FROM t ORDER BY \"a)\"", "DELETE FROM t WHERE \"x y\" = 1"}) {
    const std::string msg = refusal(sql);
    EXPECT_NE(msg.find("cannot be used in a query on this endpoint"), std::string::npos)
        << sql << " -> " << msg;
  }
}

TEST(TranslateEntry, FixedAnswers) {
  struct Case {
    std::string sql;
    std::string tag;  // Noop tag, or "name=value" for a scalar
  } cases[] = {
      {"begin", "BEGIN"},
      {"BEGIN TRANSACTION", "BEGIN"},
      {"COMMIT", "COMMIT"},
      {"rollback", "ROLLBACK"},
      {"START TRANSACTION ISOLATION LEVEL READ COMMITTED", "START TRANSACTION"},
      {"end", "COMMIT"},
      {"END TRANSACTION", "COMMIT"},
      {"abort", "ROLLBACK"},
      {"DISCARD ALL", "DISCARD ALL"},
      {"discard plans", "DISCARD PLANS"},
      {"DISCARD TEMPORARY", "DISCARD TEMP"},
      {"LISTEN ch", "LISTEN"},
      {"UNLISTEN *", "UNLISTEN"},
      {"SET search_path TO public", "SET"},
      {";;", ""},
      {"-- only a comment", ""},
      {"SHOW server_version", "server_version=15.0"},
      {"SHOW TimeZone", "timezone="},
      {"SHOW transaction_isolation", "transaction_isolation=read committed"},
      {"show transaction  isolation level", "transaction_isolation=read committed"},
      {"SHOW standard_conforming_strings;", "standard_conforming_strings=on"},
      {"SELECT 1;", "?column?=1"},
      {"SELECT current_schema()", "current_schema=public"},
      {"SELECT current_user, 1", "current_user=kelm"},
      {"select user", "current_user=kelm"},
      {"SELECT current_database()", "current_database=kelm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Stmt st = translate(c.sql);
    if (auto* n = std::get_if<Stmt::Noop>(&st.v)) {
      EXPECT_EQ(n->tag, c.tag);
    } else {
      auto* s = std::get_if<Stmt::Scalar>(&st.v);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->names[0] + "=" + s->values[0], c.tag);
    }
  }
  const Stmt v = translate("select version()");
  EXPECT_EQ(std::get<Stmt::Scalar>(v.v).values[0],
            "PostgreSQL 15.0 (KELM 6.1.0) — tamper-evident, append-only, permanent history. "
            "SELECT + INSERT/UPDATE/DELETE; an UPDATE is a new version, so prior values stay "
            "readable with AS OF SYSTEM TIME.");
  EXPECT_EQ(std::get<Stmt::Noop>(translate("BEGIN").v).txn, TxnWord::Begin);
  EXPECT_EQ(std::get<Stmt::Noop>(translate("ROLLBACK").v).txn, TxnWord::Rollback);
  EXPECT_EQ(std::get<Stmt::Noop>(translate("START TRANSACTION").v).txn, TxnWord::Begin);
  EXPECT_EQ(std::get<Stmt::Noop>(translate("END").v).txn, TxnWord::Commit);
  EXPECT_EQ(std::get<Stmt::Noop>(translate("ABORT").v).txn, TxnWord::Rollback);
}

TEST(TranslateEntry, Refusals) {
  const std::string general =
      "only SELECT, INSERT, UPDATE and DELETE are supported on the Postgres endpoint (got ";
  struct Case {
    std::string sql, message;
  } cases[] = {
      {"START", general + "\"START\")"},
      {"ENDS", general + "\"ENDS\")"},
      {"ABORTED", general + "\"ABORTED\")"},
      {"SET", general + "\"SET\")"},
      {"RESET ALL", general + "\"RESET\")"},
      {"SHOW", general + "\"SHOW\")"},
      {"VACUUM", general + "\"VACUUM\")"},
      {"; ;", general + "\";\")"},
      {"drop table t",
       "DROP is not supported — DDL is not supported; drop a database with DELETE "
       "/v1/databases/<db>"},
      {"DROP",
       "DROP is not supported — DDL is not supported; drop a database with DELETE "
       "/v1/databases/<db>"},
      {"DROPX",
       "DROP is not supported — DDL is not supported; drop a database with DELETE "
       "/v1/databases/<db>"},
      {"COPY",
       "COPY is not supported — not supported; use GET /v1/databases/<db>/since for bulk "
       "export"},
      {"create table t (a int)",
       "CREATE is not supported — DDL is not supported — collections are created implicitly by "
       "the first write to them, because KELM is schemaless"},
      {"TRUNCATE t",
       "TRUNCATE is not supported — not supported, and not an oversight: KELM is append-only so "
       "that history cannot be discarded. That is the product"},
      {"GRANT ALL ON t TO x",
       "GRANT is not supported — there is no SQL-level privilege system; auth is the bearer "
       "token"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.sql), c.message) << c.sql;
}

std::string json_text(const json::value& v) {
  return json::to_string(v);
}

TEST(TranslateWrite, Insert) {
  const Stmt st = translate(
      "INSERT INTO users (_id, name, age) VALUES ('u1', 'Ann', 31), ('u2', 'Bob', NULL) "
      "RETURNING *");
  const auto& ins = std::get<Stmt::Insert>(st.v);
  EXPECT_EQ(ins.collection, "users");
  ASSERT_EQ(ins.rows.size(), 2u);
  EXPECT_EQ(ins.rows[0].id, "u1");
  EXPECT_EQ(json_text(ins.rows[0].doc), R"({"age":31,"name":"Ann"})");
  EXPECT_EQ(ins.rows[1].id, "u2");
  EXPECT_EQ(json_text(ins.rows[1].doc), R"({"age":null,"name":"Bob"})");
  EXPECT_TRUE(ins.returning.present);
  EXPECT_TRUE(ins.returning.columns.empty());
  EXPECT_TRUE(wants_returning(st));

  struct Case {
    std::string sql;
    std::string id;  // "-" for none
    std::string doc;
  } cases[] = {
      {"INSERT INTO t (id, v) VALUES (7, 'x')", "7", R"({"v":"x"})"},
      {"INSERT INTO t (_id, id, v) VALUES ('a', 1, 2)", "a", R"({"v":2,"id":1})"},
      {"INSERT INTO t (_id, a, b, c) VALUES (true, 1, 2, 3)", "true", R"({"c":3,"a":1,"b":2})"},
      {"INSERT INTO t (a, a) VALUES (1, 2)", "-", R"({"a":2})"},
      {"INSERT INTO \"public\".\"t\" (\"a b\", c.d) VALUES ('a\nb', 'x')", "-",
       R"({"a b":"a\nb","c.d":"x"})"},
      {"INSERT INTO t (a) VALUES ('x'),", "-", R"({"a":"x"})"},
      {"insert into t (a) values ('straße') returning a", "-", R"({"a":"straße"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Stmt s = translate(c.sql);
    const auto& i = std::get<Stmt::Insert>(s.v);
    ASSERT_EQ(i.rows.size(), 1u);
    EXPECT_EQ(i.rows[0].id.value_or("-"), c.id);
    EXPECT_EQ(json_text(i.rows[0].doc), c.doc);
  }

  const Stmt causes = translate(
      "INSERT INTO t (a, _caused_by, _valid_from, _valid_to) VALUES (1, 'h1', 5, '2024')");
  const InsertRow& row = std::get<Stmt::Insert>(causes.v).rows[0];
  EXPECT_EQ(row.caused_by, std::vector<std::string>{"h1"});
  EXPECT_EQ(row.valid_from, std::nullopt);
  EXPECT_EQ(row.valid_to, "2024");
}

TEST(TranslateWrite, CommentedReturningIsNoReturning) {
  for (std::string sql :
       {"INSERT INTO c (a) VALUES (1) -- no RETURNING",
        "INSERT INTO c (a) VALUES (1) /* RETURNING * */", "INSERT INTO returning (a) VALUES (1)",
        "INSERT INTO c (a) VALUES ('RETURNING')", "UPDATE c SET a = 1 -- RETURNING",
        "DELETE FROM c /* returning */"}) {
    EXPECT_FALSE(wants_returning(translate(sql))) << sql;
  }
  EXPECT_TRUE(wants_returning(translate("DELETE FROM c -- x\n RETURNING _id")));
}

TEST(TranslateWrite, UpdateAndDelete) {
  const Stmt up = translate("UPDATE users u SET age = 32, \"nick\" = 'A' WHERE u.name = 'Ann'");
  const auto& u = std::get<Stmt::Update>(up.v);
  EXPECT_EQ(u.collection, "users");
  ASSERT_EQ(u.assignments.size(), 2u);
  EXPECT_EQ(u.assignments[0].first, "age");
  EXPECT_EQ(json_text(u.assignments[0].second), "32");
  EXPECT_EQ(u.assignments[1].first, "nick");
  EXPECT_EQ(json_text(u.assignments[1].second), "\"A\"");
  EXPECT_EQ(u.select, "FROM users WHERE name = \"Ann\"");
  EXPECT_FALSE(u.returning.present);

  struct Case {
    std::string sql, select;
    Cols returning;
  } cases[] = {
      {"UPDATE t SET a = 1", "FROM t", {}},
      {"UPDATE t AS x SET a = 'x=y' WHERE x.b = 1", "FROM t WHERE b = 1", {}},
      {"UPDATE t SET a = 'straße', b = 2 WHERE c = 'ü' RETURNING id AS ident, t.name",
       "FROM t WHERE c = \"ü\"",
       {{"id", "id"}, {"name", "name"}}},
      {"update \"t\" set \"qty\" = 5 where \"_id\" = 'a' returning \"qty\"",
       "FROM t where _id = \"a\"",
       {{"qty", "qty"}}},
      {"DELETE FROM \"t\" WHERE \"n\" < 1", "FROM t WHERE n < 1", {}},
      {"DELETE FROM t", "FROM t", {}},
      {"DELETE FROM t x WHERE x.a = 1", "FROM t WHERE a = 1", {}},
      {"DELETE FROM users WHERE age < 18 RETURNING _id, name",
       "FROM users WHERE age < 18",
       {{"_id", "_id"}, {"name", "name"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Stmt st = translate(c.sql);
    if (auto* d = std::get_if<Stmt::Delete>(&st.v)) {
      EXPECT_EQ(d->select, c.select);
      EXPECT_EQ(cols_of(d->returning.columns), c.returning);
    } else {
      const auto& x = std::get<Stmt::Update>(st.v);
      EXPECT_EQ(x.select, c.select);
      EXPECT_EQ(cols_of(x.returning.columns), c.returning);
    }
  }
  EXPECT_EQ(
      json_text(std::get<Stmt::Update>(translate("UPDATE t AS x SET a = 'x=y' WHERE x.b = 1").v)
                    .assignments[0]
                    .second),
      "\"x=y\"");
}

TEST(TranslateWrite, Refusals) {
  const auto cannot = [](std::string v) {
    return "cannot use " + v +
           " as a value — this endpoint accepts string literals, numbers, TRUE/FALSE and NULL. "
           "Expressions, casts and function calls are not evaluated, because storing an "
           "unevaluated expression as text would be worse than refusing it";
  };
  struct Case {
    std::string sql, message;
  } cases[] = {
      {"INSERT t (a) VALUES (1)", "expected INSERT INTO"},
      {"INSERT INTO t (a) SELECT 1",
       "expected VALUES — `INSERT … SELECT` is not supported on this endpoint"},
      {"INSERT INTO t VALUES (1)",
       "INSERT needs an explicit column list — `INSERT INTO t (a, b) VALUES (…)`. KELM is "
       "schemaless, so there is no declared column order to infer from"},
      {"INSERT INTO (a) VALUES (1)", "expected a collection name after INSERT INTO"},
      {"INSERT INTO t '(' VALUES (1)", "unterminated column list"},
      {"INSERT INTO t )a( VALUES (1)", "malformed column list"},
      {"INSERT INTO t () VALUES ()", "the column list is empty"},
      {"INSERT INTO t (a, b) VALUES (1)",
       "1 values for 2 columns — every row must match the column list"},
      {"INSERT INTO t (a) VALUES 1", "expected a parenthesised row of values, got \"1\""},
      {"INSERT INTO t (a) VALUES", "INSERT with no rows"},
      {"INSERT INTO t (a) VALUES ()",
       "0 values for 1 columns — every row must match the column list"},
      {"INSERT INTO t (a, b) VALUES (, 1)", "empty value"},
      {"INSERT INTO t (a) VALUES (now())", cannot("\"now()\"")},
      {"INSERT INTO c (a) VALUES ('a' || 'b')", cannot("\"'a' || 'b'\"")},
      {"INSERT INTO c (a) VALUES ('a'::text)", cannot("\"'a'::text\"")},
      {"INSERT INTO c (a) VALUES ('a' 'b')", cannot("\"'a' 'b'\"")},
      {"INSERT INTO c (a) VALUES ('1e3' + 1)", cannot("\"'1e3' + 1\"")},
      {"INSERT INTO c (a) VALUES (1 + 1)", cannot("\"1 + 1\"")},
      {"UPDATE t SET a = a + 1", cannot("\"a + 1\"")},
      {"UPDATE", "expected SET in UPDATE"},
      {"UPDATE t SET", "UPDATE with no assignments"},
      {"UPDATE t SET a", "expected `col = value` in SET, got \"a\""},
      {"UPDATE t SET = 1", "empty column name in SET"},
      {"UPDATE SET a = 1", "expected a collection name after UPDATE"},
      {"DELETE t", "expected DELETE FROM"},
      {"DELETE FROM", "expected a collection name after DELETE FROM"},
      {"DELETE FROM t WHERE y.a = 1",
       "no table or alias named \"y\" in this query — this statement reads \"t\", and a "
       "qualifier naming anything else would have to be answered from a relation that is not in "
       "its FROM clause"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.sql), c.message) << c.sql;
}

TEST(SqlValue, Table) {
  struct Case {
    std::string in, json;
  } cases[] = {
      {"'it''s'", "\"it's\""},
      {"'a''b'", "\"a'b\""},
      {"''", "\"\""},
      {"''''", "\"'\""},
      {"-12", "-12"},
      {"+3", "3"},
      {"2.5", "2.5"},
      {"1e3", "1000.0"},
      {".5", "0.5"},
      {"TRUE", "true"},
      {"null", "null"},
      {"false", "false"},
      {"99999999999999999999", "1e+20"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e999", "null"},
      {"1e-999", "0.0"},
      {"nan", "null"},
      {"-Infinity", "null"},
      {" 'x' ", "\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(sql_value(c.in)), c.json) << c.in;
  for (std::string bad : {"'a'b'", "'", "'a", "1e", "--1", "0x10", "e5", "'a' || 'b'", "x"})
    EXPECT_THROW(sql_value(bad), Refused) << bad;
}

// Bad input: each gets an answer (a plan or a refusal), none crashes.
TEST(TranslateBadInput, Table) {
  std::string big = "INSERT INTO t (a) VALUES ('" + std::string(10 << 20, 'x') + "')";
  const Stmt st = translate(big);
  EXPECT_EQ(std::get<Stmt::Insert>(st.v).rows[0].doc.at("a").as_string().size(), 10u << 20);

  std::string many = "SELECT a FROM t WHERE a IN (";
  for (int i = 0; i < 200000; ++i) many += "'v', ";
  many += "'w')";
  EXPECT_NO_THROW(translate(many));

  std::string deep = "SELECT count(*) FROM " + std::string(100000, '(');
  EXPECT_THROW(translate(deep), Refused);

  const std::string every = "'\\ \" '' \n\t\r -- /* */ ; , ( ) <> % _ $1 é \xf0\x9f\x98\x80'";
  const Stmt ins = translate("INSERT INTO t (a) VALUES (" + every + ") RETURNING a");
  EXPECT_EQ(std::get<Stmt::Insert>(ins.v).rows[0].doc.at("a").as_string(),
            "\\ \" ' \n\t\r -- /* */ ; , ( ) <> % _ $1 é \xf0\x9f\x98\x80");
  const Stmt sel = translate("SELECT * FROM t WHERE a = " + every);
  const auto q = kelmql::parse(std::get<Stmt::Select>(sel.v).kelmql);
  ASSERT_TRUE(q.where.has_value());

  for (std::string sql :
       {"SELECT 'unterminated FROM t", "INSERT INTO t (a) VALUES ('x)",
        "UPDATE t SET a = 'x WHERE b = 1", "SELECT * FROM \"t", "SELECT \xff\xfe FROM t",
        "INSERT INTO t (\xc3) VALUES ('\xff')", "DELETE FROM t WHERE a = '\xe2\x82'"}) {
    try {
      translate(sql);
    } catch (const Refused&) {
    }
  }
}

}  // namespace
}  // namespace kelm::pgwire

/*
 * Runs statements through execute_stmt on an in-memory database and checks the tags, rows, errors
 * and notices that come back. classify() puts a statement on a path, such as read, write, fixed
 * answer or evaluator, and is_quick() tells whether it may be answered on the connection's loop.
 * The fixture keeps one Db and one Session for a whole test, so stored rows, the kept
 * classification and the writes counted since BEGIN carry over from one statement to the next. A
 * few tests change the database directly to reach states that plain SQL would not set up.
 */
#include "pgwire/route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "pgwire/bridge.h"
#include "pgwire/classify.h"
#include "pgwire/write_exec.h"
#include "support/db_internals.h"

namespace kelm::pgwire {
namespace {

// The code and message of an ErrorResponse or NoticeResponse.
struct Fields {
  char type = 0;
  std::string severity, code, message;
};

Fields fields_of(const std::string& bytes) {
  Fields f;
  f.type = bytes.at(0);
  // Starts at byte 5, past the type byte and the four-byte length. A field is a tag letter and a
  // text ended by NUL, and a NUL in place of a tag ends the list. For a C field holding XX000, i
  // stands on the first X and end on the NUL, so the value is the five characters between, and i
  // then moves to the next tag.
  for (size_t i = 5; i < bytes.size() && bytes[i] != '\0';) {
    const char tag = bytes[i++];
    const size_t end = bytes.find('\0', i);
    const std::string value = bytes.substr(i, end - i);
    if (tag == 'S') f.severity = value;
    if (tag == 'C') f.code = value;
    if (tag == 'M') f.message = value;
    i = end + 1;
  }
  return f;
}

class RouteTest : public ::testing::Test {
 protected:
  std::shared_ptr<db::Db> db = db::Db::in_memory();
  Session session;

  // Runs a statement that is expected to succeed. ADD_FAILURE records an error but does not stop
  // the test, and the caller then gets an empty Executed; that is why callers assert the row count
  // before they index into rows.
  Executed ok(std::string_view sql, bool read_only = false) {
    StmtResult r = execute_stmt(sql, "main", db, read_only, session);
    if (auto* e = std::get_if<ErrorResponse>(&r)) {
      ADD_FAILURE() << sql << " -> " << fields_of(e->bytes).message;
      return {};
    }
    return std::get<Executed>(std::move(r));
  }
  // Counterpart of ok() for statements expected to be refused. A null `on` means the fixture's own
  // database, while use_db = false passes no database at all, whatever `on` holds.
  Fields fail(std::string_view sql, bool read_only = false,
              const std::shared_ptr<db::Db>& on = nullptr, bool use_db = true) {
    StmtResult r = execute_stmt(sql, "main", use_db ? (on ? on : db) : nullptr, read_only, session);
    auto* e = std::get_if<ErrorResponse>(&r);
    if (!e) {
      ADD_FAILURE() << sql << " succeeded";
      return {};
    }
    return fields_of(e->bytes);
  }
  // Gives the value as JSON text, so a string keeps its quotes ("Ann" with them, 31 without), and
  // a stored null reads as null, distinct from "(none)" for a missing key. The row has to be an
  // object, or as_object() throws.
  static std::string str(const json::value& row, std::string_view key) {
    const json::value* v = row.as_object().if_contains(key);
    return v ? json::to_string(*v) : "(none)";
  }
};

TEST(QuickStatement, ReadsBoundedByWhatTheyReturn) {
  // An _id match or a modest LIMIT bounds the work. A LIMIT next to a filter, a sort or count(*)
  // does not, since many documents may have to be read to produce those few rows.
  const std::pair<const char*, bool> cases[] = {
      {"SELECT * FROM t WHERE _id = 'a'", true},
      {"SELECT _id, name FROM t LIMIT 100", true},
      {"SELECT * FROM t LIMIT 10 OFFSET 20", true},
      {"SELECT * FROM t LIMIT 100000", false},
      {"SELECT * FROM t", false},
      {"SELECT * FROM t WHERE x = 1 LIMIT 5", false},
      {"SELECT * FROM t ORDER BY x LIMIT 5", false},
      {"SELECT count(*) FROM t LIMIT 5", false},
      {"INSERT INTO t (a) VALUES (1)", true},
  };
  for (const auto& [sql, quick] : cases) {
    // A new session for each case keeps a classification from the previous text out of the answer.
    Session session;
    EXPECT_EQ(is_quick_statement(sql, session), quick) << sql;
  }
}

TEST_F(RouteTest, InsertReturningAndReadBack) {
  Executed ins =
      ok("INSERT INTO users (_id, name, age) VALUES ('u1', 'Ann', 31), ('u2', 'Bob', NULL) "
         "RETURNING *");
  EXPECT_EQ(ins.tag, "INSERT 0 2");
  EXPECT_TRUE(ins.returns_rows);
  // The INSERT tag already holds its count of 2. The SELECT below has the bare tag "SELECT" and
  // sets count_in_tag instead.
  EXPECT_FALSE(ins.count_in_tag);
  ASSERT_EQ(ins.rows.size(), 2u);
  EXPECT_EQ(str(ins.rows[0], "_id"), "\"u1\"");
  EXPECT_EQ(str(ins.rows[0], "name"), "\"Ann\"");
  // RETURNING * also gives _coll, which the statement did not write.
  EXPECT_EQ(str(ins.rows[1], "_coll"), "\"users\"");

  Executed sel = ok("SELECT name, age FROM users WHERE age >= 30");
  EXPECT_EQ(sel.tag, "SELECT");
  EXPECT_TRUE(sel.returns_rows && sel.count_in_tag);
  // Bob's age is NULL, so age >= 30 does not match him and only Ann is left.
  ASSERT_EQ(sel.rows.size(), 1u);
  EXPECT_EQ(str(sel.rows[0], "name"), "\"Ann\"");
  ASSERT_EQ(sel.columns.size(), 2u);
  EXPECT_EQ(sel.columns[1].source, "age");

  // A text with blanks and a line feed is stored as written.
  ok("INSERT INTO users (_id, note) VALUES ('u3', 'a  b\nc')");
  Executed note = ok("SELECT note FROM users WHERE _id = 'u3'");
  ASSERT_EQ(note.rows.size(), 1u);
  // The line feed shows as backslash and n because str() returns JSON text; the two blanks are
  // still there.
  EXPECT_EQ(str(note.rows[0], "note"), "\"a  b\\nc\"");
}

TEST_F(RouteTest, InsertWithoutReturningAndGeneratedIds) {
  // RETURNING stands behind -- here, so it is a comment and the insert returns no rows.
  Executed ins = ok("INSERT INTO t (a) VALUES (1), (2) -- RETURNING *");
  EXPECT_EQ(ins.tag, "INSERT 0 2");
  EXPECT_FALSE(ins.returns_rows);
  EXPECT_TRUE(ins.rows.empty());
  Executed all = ok("SELECT * FROM t ORDER BY a");
  ASSERT_EQ(all.rows.size(), 2u);
  // "r<digits>-<row>"
  const auto row_of = [](const std::string& quoted) {
    // Removes the JSON quotes first. The search from position 1 finds the first character that is
    // not a digit; when that is the dash, only digits lie between it and the r. An id such as
    // r123-0 gives "0".
    const std::string id = quoted.substr(1, quoted.size() - 2);
    const size_t dash = id.find('-');
    EXPECT_EQ(id[0], 'r') << id;
    EXPECT_NE(dash, std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789", 1), dash) << id;
    return id.substr(dash + 1);
  };
  // The suffix is the row's place in its statement, counted from 0, and sorting by a brings the
  // rows back in that order.
  EXPECT_EQ(row_of(str(all.rows[0], "_id")), "0");
  EXPECT_EQ(row_of(str(all.rows[1], "_id")), "1");

  // Consecutive ids differ in the counter by one (same microsecond or not,
  // the counter part is the digits before the row suffix).
  const std::string a = next_row_id(0), b = next_row_id(0);
  // Both calls pass row 0, so the suffixes are equal and the difference has to come from the part
  // before the dash.
  EXPECT_NE(a, b);
}

TEST_F(RouteTest, InsertStopsAtTheFailingRowKeepingEarlierOnes) {
  Fields f = fail("INSERT INTO t (_id, a, _caused_by) VALUES ('x1', 1, NULL), ('x2', 2, 'h1')");
  EXPECT_EQ(f.code, "XX000");
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(f.message.rfind("INSERT failed: invalid cause \"h1\"", 0), 0u) << f.message;
  // Rows are written one after another, and a failure does not take back those before it: x1 stays
  // although x2 was refused.
  EXPECT_EQ(ok("SELECT * FROM t").rows.size(), 1u);
}

TEST_F(RouteTest, UpdateWritesNewVersionsKeepingHistory) {
  ok("INSERT INTO users (_id, name, age) VALUES ('u1', 'Ann', 31), ('u2', 'Bob', 40)");
  // Taken before the update, so seq_before - 1 is the last sequence number that precedes it.
  // Reading AS OF that number further down has to give the old age, 31.
  const uint64_t seq_before = db->next_seq();
  Executed up = ok("UPDATE users u SET age = 32, \"nick\" = 'A' WHERE u.name = 'Ann' RETURNING *");
  EXPECT_EQ(up.tag, "UPDATE 1");
  ASSERT_EQ(up.rows.size(), 1u);
  EXPECT_EQ(json::to_string(up.rows[0].as_object().at("age")), "32");
  EXPECT_EQ(str(up.rows[0], "nick"), "\"A\"");
  // The SET list does not mention name; the new version carries it over from the old one.
  EXPECT_EQ(str(up.rows[0], "name"), "\"Ann\"");

  Executed now = ok("SELECT age FROM users WHERE _id = 'u1'");
  ASSERT_EQ(now.rows.size(), 1u);
  EXPECT_EQ(str(now.rows[0], "age"), "32");
  Executed then = ok(
      fmt::format("SELECT age FROM users AS OF SYSTEM TIME {} WHERE _id = 'u1'", seq_before - 1));
  ASSERT_EQ(then.rows.size(), 1u);
  EXPECT_EQ(str(then.rows[0], "age"), "31");

  Executed none = ok("UPDATE users SET age = 1 WHERE name = 'nobody'");
  EXPECT_EQ(none.tag, "UPDATE 0");
  EXPECT_FALSE(none.returns_rows);
}

TEST_F(RouteTest, UpdateOfNonObjectAndOfValidityWindow) {
  // The document n is a bare number, not an object, and w has a validity window. The update has to
  // handle both in one statement.
  db->put("t", "n", json::value(5));
  db->put("t", "w", json::parse(R"({"a":1})"), {}, std::string("2020-01-01"),
          std::string("2030-01-01"));
  Executed up = ok("UPDATE t SET b = 'x' RETURNING *");
  EXPECT_EQ(up.tag, "UPDATE 2");
  // Rows are told apart by _id, so the test does not depend on their order. The window of w must
  // not turn up as a field of the returned row, and n becomes an object holding b, with no field a
  // taken from w.
  for (const json::value& row : up.rows) {
    EXPECT_FALSE(row.as_object().contains("_valid_from")) << json::to_string(row);
    if (str(row, "_id") == "\"n\"") {
      EXPECT_EQ(str(row, "b"), "\"x\"");
      EXPECT_FALSE(row.as_object().contains("a"));
    }
  }
}

// An unreadable current version fails the statement with its cause instead
// of being skipped; a document that left the id index is skipped.
TEST_F(RouteTest, UpdateReadFailureIsReported) {
  db->put("t", "d", json::parse(R"({"a":1})"));
  // Points the index at a version that cannot be read. The document is still listed, so the update
  // finds it and then fails while loading it.
  db->ids().set("t", "d", std::string(64, '0'));
  try {
    update_document(*db, "t", "d", {{"a", json::value(2)}});
    FAIL() << "the unreadable version was skipped";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  // Nothing is indexed under this id, which gives nullopt instead of an exception, so a caller can
  // tell a vanished document from a failed read.
  EXPECT_EQ(update_document(*db, "t", "gone", {{"a", json::value(2)}}), std::nullopt);
}

TEST_F(RouteTest, DeleteReturningAndCount) {
  ok("INSERT INTO t (_id, a) VALUES ('d1', 1), ('d2', 2), ('d3', 3)");
  Executed del = ok("DELETE FROM t x WHERE x.a < 3 RETURNING _id, a");
  EXPECT_EQ(del.tag, "DELETE 2");
  EXPECT_TRUE(del.returns_rows);
  // The deleted documents d1 and d2 are still returned, with columns in the order of the RETURNING
  // list; only d3 stays stored.
  ASSERT_EQ(del.rows.size(), 2u);
  ASSERT_EQ(del.columns.size(), 2u);
  EXPECT_EQ(del.columns[0].source, "_id");
  EXPECT_EQ(ok("SELECT * FROM t").rows.size(), 1u);
  Executed again = ok("DELETE FROM t WHERE a < 3");
  EXPECT_EQ(again.tag, "DELETE 0");
}

// A selection that walks links can return documents of another collection;
// a document of the written collection that shares such an id is untouched.
TEST_F(RouteTest, WritesTouchOnlyTheNamedCollection) {
  db->put("t", "a", json::parse(R"({"k":1})"));
  db->put("t", "b", json::parse(R"({"k":2})"));
  db->put("u", "b", json::parse(R"({"k":3})"));
  // The link leads from t:a to u:b, and t holds a document with the id b as well. A write that
  // went by id alone would hit t:b; here both writes count 0 and t:b keeps k = 2.
  db->link("t:a", "likes", "u:b");
  Executed del = ok("DELETE FROM t WHERE _id = 'a' TRAVERSE likes");
  EXPECT_EQ(del.tag, "DELETE 0");
  Executed up = ok("UPDATE t SET k = 9 WHERE _id = 'a' TRAVERSE likes");
  EXPECT_EQ(up.tag, "UPDATE 0");
  Executed left = ok("SELECT k FROM t WHERE _id = 'b'");
  ASSERT_EQ(left.rows.size(), 1u);
  EXPECT_EQ(str(left.rows[0], "k"), "2");
}

TEST_F(RouteTest, Refusals) {
  EXPECT_EQ(fail("INSERT INTO t (a) VALUES (1)", true).code, "25006");
  // Read-only and without a database at the same time: the missing database is reported, so that
  // check comes before the read-only one.
  EXPECT_EQ(fail("INSERT INTO t (a) VALUES (1)", true, nullptr, false).code, "3D000");
  const Fields nodb = fail("SELECT * FROM t", false, nullptr, false);
  EXPECT_EQ(nodb.code, "3D000");
  EXPECT_EQ(nodb.message,
            "database \"main\" is not open on this server — create it first (POST "
            "/v1/databases), or connect with -d <name>");
  EXPECT_EQ(fail("DROP TABLE t").code, "0A000");
  const Fields bad = fail("SELECT * FROM t WHERE a = = 1");
  EXPECT_EQ(bad.code, "42601");
  // The message quotes the translated query, since the syntax error is found in that text and not
  // in the SQL the client sent.
  EXPECT_NE(bad.message.find(" (translated to KELMQL: FROM t WHERE a = = 1)"), std::string::npos)
      << bad.message;
  const Fields upd = fail("UPDATE t SET a = 1 WHERE b = = 2");
  // The condition of an UPDATE that cannot be parsed gives the same code as that of a SELECT.
  EXPECT_EQ(upd.code, "42601");

  // SET, SHOW and the scalar answers need no database.
  StmtResult set = execute_stmt("SET x TO 1", "", nullptr, true, session);
  EXPECT_EQ(std::get<Executed>(set).tag, "SET");
  StmtResult show = execute_stmt("SHOW server_version", "", nullptr, true, session);
  EXPECT_EQ(str(std::get<Executed>(show).rows.at(0), "server_version"), "\"15.0\"");
  // An empty statement is answered too, with the tag "SELECT 0", and needs no database.
  EXPECT_EQ(std::get<Executed>(execute_stmt("", "", nullptr, false, session)).tag, "SELECT 0");
}

TEST_F(RouteTest, WritesRefusedWhileStartupScanRuns) {
  // Puts the database in the state it has during its startup scan. The three kinds of write are
  // then refused with a code of their own and a message that asks for a retry.
  db::DbInternals::set_ready(*db, false);
  for (std::string sql : {"INSERT INTO t (a) VALUES (1)", "UPDATE t SET a = 1", "DELETE FROM t"}) {
    const Fields f = fail(sql);
    EXPECT_EQ(f.code, "57P03") << sql;
    EXPECT_EQ(f.message,
              "database startup in progress — reads available, writes retry in a moment");
  }
  db::DbInternals::set_ready(*db, true);
  // No rows: the INSERT refused above was not kept for later and did not run once the database was
  // ready.
  EXPECT_EQ(ok("SELECT * FROM t").rows.size(), 0u);
}

TEST_F(RouteTest, TransactionWordsAndRollbackWarning) {
  EXPECT_EQ(ok("BEGIN").tag, "BEGIN");
  EXPECT_TRUE(session.notices.empty());
  ok("INSERT INTO t (a) VALUES (1), (2)");
  EXPECT_EQ(ok("ROLLBACK").tag, "ROLLBACK");
  // The ROLLBACK itself succeeds; the warning travels beside it in session.notices, already
  // encoded as a message of type N.
  ASSERT_EQ(session.notices.size(), 1u);
  const Fields w = fields_of(session.notices[0]);
  EXPECT_EQ(w.type, 'N');
  EXPECT_EQ(w.severity, "WARNING");
  EXPECT_EQ(w.message,
            "ROLLBACK did not undo anything: the 2 row(s) written since BEGIN were applied when "
            "their statements ran and stay stored — every statement on this endpoint takes effect "
            "at once");
  // Emptied by hand so that the sequences below can require that no notice was added.
  session.notices.clear();
  EXPECT_EQ(ok("SELECT * FROM t").rows.size(), 2u);

  // No writes since BEGIN, a COMMIT in between, or no BEGIN at all: no warning.
  for (std::vector<std::string> seq :
       {std::vector<std::string>{"BEGIN", "SELECT * FROM t", "ROLLBACK"},
        {"BEGIN", "INSERT INTO t (a) VALUES (3)", "COMMIT", "ROLLBACK"},
        {"INSERT INTO t (a) VALUES (4)", "ROLLBACK"},
        {"BEGIN", "UPDATE t SET a = 9 WHERE a = 100", "ROLLBACK"}}) {
    // The sequences share one session, so each starts from what the one before left. The last
    // UPDATE matches no row, as no a equals 100, and so leaves nothing to warn about.
    for (const std::string& sql : seq) ok(sql);
    EXPECT_TRUE(session.notices.empty()) << seq[1];
  }
  EXPECT_EQ(ok("COMMIT").tag, "COMMIT");
  EXPECT_EQ(ok("DISCARD ALL").tag, "DISCARD ALL");
  EXPECT_EQ(ok("LISTEN x").tag, "LISTEN");
  EXPECT_EQ(ok("UNLISTEN *").tag, "UNLISTEN");
}

TEST_F(RouteTest, Explain) {
  // Runs an EXPLAIN and returns its plan, one text per row. The tag and flags are checked on each
  // call, so the comparisons below need to look only at the lines.
  const auto lines = [&](std::string_view sql) {
    std::vector<std::string> out;
    Executed e = ok(sql);
    EXPECT_EQ(e.tag, "EXPLAIN");
    EXPECT_TRUE(e.returns_rows);
    EXPECT_FALSE(e.count_in_tag);
    for (const auto& row : e.rows) out.emplace_back(row.as_object().at("QUERY PLAN").as_string());
    return out;
  };
  // Serves as the reference for the calls below: ANALYZE, VERBOSE, the spelling ANALYSE, a closing
  // semicolon and even an INSERT must give the same three lines.
  const std::vector<std::string> kelmql_path = lines("explain SELECT * FROM t");
  ASSERT_EQ(kelmql_path.size(), 3u);
  EXPECT_EQ(kelmql_path[0].rfind("KELMQL path — ", 0), 0u);
  EXPECT_EQ(lines("EXPLAIN ANALYZE VERBOSE SELECT * FROM t;"), kelmql_path);
  EXPECT_EQ(lines("EXPLAIN verbose analyse SELECT * FROM t"), kelmql_path);
  EXPECT_EQ(lines("EXPLAIN INSERT INTO t (a) VALUES (1)"), kelmql_path);
  EXPECT_EQ(ok("SELECT * FROM t").rows.size(), 0u);  // nothing was written
  // Works without a database and in read-only mode, because the DELETE is described and not run.
  StmtResult ro = execute_stmt("EXPLAIN DELETE FROM t", "", nullptr, true, session);
  EXPECT_EQ(std::get<Executed>(ro).rows.size(), 3u);
  // A statement that could not run does not make EXPLAIN fail: it succeeds with one row giving the
  // reason.
  EXPECT_EQ(lines("EXPLAIN VACUUM"),
            std::vector<std::string>{"cannot be executed: only SELECT, INSERT, UPDATE and DELETE "
                                     "are supported on the Postgres endpoint (got \"VACUUM\")"});
  // Other spellings and the word alone are ordinary statements.
  EXPECT_EQ(fail("Explain SELECT * FROM t").message,
            "only SELECT, INSERT, UPDATE and DELETE are supported on the Postgres endpoint (got "
            "\"Explain\")");
  EXPECT_EQ(fail("EXPLAIN").code, "0A000");
}

TEST_F(RouteTest, BadInputKeepsEverything) {
  // 10 << 20 is 10485760, so the literal alone is ten mebibytes and has to come back in full
  // length.
  const std::string big(10 << 20, 'x');
  ok("INSERT INTO t (_id, a) VALUES ('big', '" + big + "')");
  // The doubled quote is SQL's way to write one quote, so the value read back has a single one.
  // The comment marks, the semicolon and $1 are plain characters inside the literal and come back
  // unchanged.
  const std::string every = "\\ \" '' \n\t\r -- /* */ ; , ( ) <> % _ $1 é \xf0\x9f\x98\x80";
  ok("INSERT INTO t (_id, a) VALUES ('every', '" + every + "')");
  Executed e = ok("SELECT a FROM t WHERE a = '" + every + "'");
  ASSERT_EQ(e.rows.size(), 1u);
  EXPECT_EQ(e.rows[0].as_object().at("a").as_string(),
            "\\ \" ' \n\t\r -- /* */ ; , ( ) <> % _ $1 é \xf0\x9f\x98\x80");
  Executed b = ok("SELECT a FROM t WHERE _id = 'big'");
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0].as_object().at("a").as_string().size(), big.size());

  EXPECT_EQ(fail("INSERT INTO t (a) VALUES ('unterminated)").code, "0A000");
  // A literal left open runs to the end of the statement.
  EXPECT_EQ(ok("SELECT * FROM t WHERE a = 'open").rows.size(), 0u);
  // Just "big" and "every" are stored; the unterminated INSERT left nothing behind.
  EXPECT_EQ(ok("SELECT * FROM t").rows.size(), 2u);
}

// Which path owns a statement, and whether it is answered on the
// connection's loop; with the evaluator on for collections it takes their
// SELECTs too.
TEST(Classify, PathsAndQuickness) {
  using P = Classified::Path;
  struct Case {
    std::string_view sql;
    bool evaluator_for_collections;
    P path;
    bool quick;
  };
  // The pg_ prefix alone does not make a SELECT a catalogue query: pg_things is read as a
  // collection, while pg_class goes to the evaluator. Quickness also depends on the kind of
  // statement: an INSERT of one row is quick and one of two rows is not, and a DELETE by _id is
  // not quick although a SELECT by _id is.
  const Case cases[] = {
      {"SELECT relname FROM pg_class", false, P::Evaluator, false},
      {"SELECT * FROM PG_CATALOG.pg_class", false, P::Evaluator, false},
      {"SELECT * FROM pg_class WHERE", false, P::Unreadable, false},
      {"SELECT a FROM t WHERE _id = 'x'", false, P::Read, true},
      {"SELECT a FROM t WHERE a = 1", false, P::Read, false},
      {"SELECT * FROM pg_things WHERE _id = 'x'", false, P::Read, true},
      {"SELECT a FROM t WHERE _id = 'x'", true, P::Evaluator, false},
      {"INSERT INTO t (a) VALUES (1)", false, P::Write, true},
      {"INSERT INTO t (a) VALUES (1), (2)", false, P::Write, false},
      {"DELETE FROM t WHERE _id = 'x'", false, P::Write, false},
      // Catalogue names inside string values name nothing; a name outside
      // one still makes an unreadable text a catalogue query.
      {"INSERT INTO t (a) VALUES ('from pg_x')", false, P::Write, true},
      {"INSERT INTO t (a, b) VALUES ('it''s', 'join PG_CATALOG.x')", false, P::Write, true},
      {"UPDATE t SET a = 'information_schema.x' WHERE _id = 'x'", false, P::Write, false},
      {"SELECT a FROM t WHERE _id = 'from pg_class'", false, P::Read, true},
      {"DELETE FROM pg_rows WHERE _id = 'x'", false, P::Unreadable, false},
      {"INSERT INTO t (a) VALUES (E'\\'') -- from pg_x", false, P::Unreadable, false},
      {"BEGIN", false, P::Fixed, true},
      {"BEGIN", true, P::Fixed, true},
      {"SHOW server_version", false, P::Fixed, true},
      {"SELECT upper('a')", false, P::Evaluator, false},
      {"DROP TABLE t", false, P::Refused, false},
      {"SELEC a FROM t", false, P::Refused, false},
  };
  for (const Case& c : cases) {
    // The switch is not an argument of classify() but state that outlives the call, so it is set
    // anew before each case.
    set_sql_engine_for_collections(c.evaluator_for_collections);
    const Classified got = classify(c.sql);
    EXPECT_EQ(got.path, c.path) << c.sql << " evaluator " << c.evaluator_for_collections;
    EXPECT_EQ(is_quick(got), c.quick) << c.sql << " evaluator " << c.evaluator_for_collections;
  }
  // Turned off again at the end; left on, it would send the collection SELECTs of tests that run
  // later to the evaluator.
  set_sql_engine_for_collections(false);
}

// The quick check's classification serves runs of that exact text only. A
// read or a fixed answer keeps serving while the same text comes again, and
// runs the same each time; a write's serves one run; a different text is
// classified afresh, never run as the one before it.
TEST_F(RouteTest, KeptClassificationServesItsTextOnly) {
  auto answer = [&](std::string_view sql) { return str(ok(sql).rows.at(0), "?column?"); };
  // Swaps the kept statement for one that answers "kept", which the text itself would not produce.
  // Seeing "kept" therefore proves that the stored classification was used, and seeing "1" proves
  // a new one.
  auto tamper = [&] {
    ASSERT_NE(session.classified, nullptr);
    session.classified->stmt = Stmt{Stmt::Scalar{{"?column?"}, {"kept"}}};
  };
  EXPECT_TRUE(is_quick_statement("SELECT 1", session));
  tamper();
  EXPECT_EQ(answer("SELECT 1"), "\"kept\"");
  // A second quick check of the same text must keep the stored entry; classifying again here would
  // bring back "1".
  EXPECT_TRUE(is_quick_statement("SELECT 1", session));
  EXPECT_EQ(answer("SELECT 1"), "\"kept\"");
  // The texts are compared as written, so a change of case alone makes a different statement. It
  // replaces the kept entry, which is why "SELECT 1" is classified afresh afterwards and answers
  // "1" again.
  EXPECT_EQ(answer("select 1"), "\"1\"");
  EXPECT_EQ(session.classified_sql, "select 1");
  EXPECT_EQ(answer("SELECT 1"), "\"1\"");

  // A read run again from its kept classification still has its columns.
  ok("INSERT INTO users (_id, name) VALUES ('u1', 'Ann'), ('u2', 'Bob')");
  // Three runs from one kept classification: if the first run moved the column list out of it, the
  // later runs would come back without columns.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_TRUE(is_quick_statement("SELECT _id, name FROM users LIMIT 5", session));
    Executed sel = ok("SELECT _id, name FROM users LIMIT 5");
    ASSERT_EQ(sel.columns.size(), 2u);
    EXPECT_EQ(sel.columns[1].source, "name");
    ASSERT_EQ(sel.rows.size(), 2u);
    EXPECT_EQ(str(sel.rows[1], "name"), "\"Bob\"");
  }

  EXPECT_TRUE(is_quick_statement("INSERT INTO users (_id) VALUES ('u3')", session));
  ok("INSERT INTO users (_id) VALUES ('u3')");
  // The run used up the kept write, so the same INSERT sent again would be classified anew.
  EXPECT_EQ(session.classified, nullptr);
}

}  // namespace
}  // namespace kelm::pgwire

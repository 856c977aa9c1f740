// psql against the real daemon with a token: the describe commands, expanded
// output, a script of writes with RETURNING that survives an error, and a
// catalogue query. Each compares psql's printed text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/clients.h"
#include "support/pg_suite.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

// Runs the psql program against a daemon that needs a password and compares what it prints. The
// fixture passes itself to PgSuite as a template argument and takes the port from there. Before
// each test SetUp makes sure that psql is installed, and the first one also fills "shop" with two
// orders and a user. The tests that read depend on exactly those rows, so the script that writes
// works in "scratch" instead. Calls go through the psql() helper, except where a wrong password
// has to be sent.
template <typename Path>
class Psql : public PgSuite<Psql<Path>> {
 public:
  static constexpr const char* kToken = "tok-psql";
  static constexpr const char* kDatabases[] = {"shop", "scratch"};
  static Env env() { return path_env<Path>(); }

 protected:
  void SetUp() override {
    ASSERT_EQ(check_installed(kPsqlBin), "");
    // A static in a member of a class template exists once per Path, so each path inserts its rows
    // one time. A plain member would start at false again for every test, since GoogleTest builds
    // a new fixture object each time.
    static bool filled = false;
    if (!filled) {
      // Set before the insert, so a failed insert is reported by the first test and not tried
      // again by the later ones.
      filled = true;
      RunResult r = psql("shop", {"-c",
                                  "INSERT INTO orders (_id, item, qty, price, paid) VALUES "
                                  "('o1', 'pen', 3, 1.5, true), ('o2', 'ink', 1, 20, false)",
                                  "-c", "INSERT INTO users (_id, name) VALUES ('u1', 'Ann')"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // psql without a start-up file or translated messages, the token as the password.
  static RunResult psql(const std::string& db, std::vector<std::string> args) {
    // The port is named through the base class because that base depends on Path, and an
    // unqualified pg_ would not be found. With -w psql fails at once when a password is missing
    // instead of waiting at a prompt.
    std::vector<std::string> all = {
        "-h", "127.0.0.1", "-p", std::to_string(PgSuite<Psql<Path>>::pg_), "-U", "kelm", "-d",
        db,   "-X",        "-w"};
    all.insert(all.end(), args.begin(), args.end());
    return run_binary(kPsqlBin, all, {{"PGPASSWORD", kToken}, {"LC_ALL", "C.UTF-8"}});
  }
};

TYPED_TEST_SUITE(Psql, StatementPaths, StatementPathName);

// The wanted texts are psql's aligned layout to the last blank, and \dt expects orders and users
// alone, so another table in "shop" would break this test. The columns of orders come in name
// order, the underscore fields first, and not in the order of the INSERT.
TYPED_TEST(Psql, DescribeCommands) {
  struct {
    const char* command;
    const char* want;
  } cases[] = {
      {"\\l",
       "                                      List of databases\n"
       " Name | Owner | Encoding | Collate | Ctype | ICU Locale | Locale Provider | Access "
       "privileges \n"
       "------+-------+----------+---------+-------+------------+-----------------+---------"
       "----------\n"
       " kelm | kelm  | UTF8     | C       | C     |            | libc            | \n"
       "(1 row)\n\n"},
      {"\\dt",
       "        List of relations\n"
       " Schema |  Name  | Type  | Owner \n"
       "--------+--------+-------+-------\n"
       " public | orders | table | kelm\n"
       " public | users  | table | kelm\n"
       "(2 rows)\n\n"},
      {"\\d orders",
       "                   Table \"public.orders\"\n"
       " Column |       Type       | Collation | Nullable | Default \n"
       "--------+------------------+-----------+----------+---------\n"
       " _coll  | text             |           |          | \n"
       " _hash  | text             |           |          | \n"
       " _id    | text             |           |          | \n"
       " _seq   | bigint           |           |          | \n"
       " item   | text             |           |          | \n"
       " paid   | boolean          |           |          | \n"
       " price  | double precision |           |          | \n"
       " qty    | bigint           |           |          | \n\n"},
      {"\\dn",
       "List of schemas\n"
       "  Name  | Owner \n"
       "--------+-------\n"
       " public | kelm\n"
       "(1 row)\n\n"},
  };
  for (const auto& c : cases) {
    RunResult r = TestFixture::psql("shop", {"-c", c.command});
    EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.command;
  }
  // A table that does not exist is psql's own complaint, not a server error.
  RunResult r = TestFixture::psql("shop", {"-c", "\\d nowhere"});
  EXPECT_EQ(r.err, "Did not find any relation named \"nowhere\".\n");
}

TYPED_TEST(Psql, ExpandedOutput) {
  // Both -c switches share one session, so "\x on" still holds for the SELECT. Of the two rows
  // only o1 (qty 3) passes qty > 2; o2 has 1.
  RunResult r = TestFixture::psql(
      "shop", {"-c", "\\x on", "-c", "SELECT _id, item, qty, paid FROM orders WHERE qty > 2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Expanded display is on.\n"
            "-[ RECORD 1 ]\n"
            "_id  | o1\n"
            "item | pen\n"
            "qty  | 3\n"
            "paid | t\n\n");
}

TYPED_TEST(Psql, CatalogueQuery) {
  // The pattern '^_' drops _coll, _hash, _id and _seq, which leaves four of the eight columns that
  // \d shows. -A and -t remove padding, header and row count.
  RunResult r =
      TestFixture::psql("shop", {"-A", "-t", "-c",
                                 "SELECT table_name, column_name, data_type FROM "
                                 "information_schema.columns WHERE table_name = 'orders' AND "
                                 "column_name !~ '^_' ORDER BY ordinal_position"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "orders|item|text\n"
            "orders|paid|boolean\n"
            "orders|price|double precision\n"
            "orders|qty|bigint\n");
}

// A script run to its end: the failing statement is reported and the ones
// after it still run, each write answering with its RETURNING rows.
TYPED_TEST(Psql, ScriptOfWritesGoesOnAfterAnError) {
  TempDir dir;
  const auto path = dir / "script.sql";
  // The stream is a temporary that is closed at the end of this statement, so the script is
  // complete on disk before psql opens it.
  std::ofstream(path) << "INSERT INTO notes (_id, body, n) VALUES ('a', 'first', 1), "
                         "('b', 'it''s', 2) RETURNING _id, body;\n"
                         "UPDATE notes SET n = 10 WHERE _id = 'a' RETURNING _id, n;\n"
                         "SELECT FROM WHERE;\n"
                         "DELETE FROM notes WHERE _id = 'b' RETURNING _id;\n"
                         "SELECT _id, body, n FROM notes ORDER BY _id;\n";
  // With ON_ERROR_STOP off psql goes on after the bad statement and still exits with 0. Without -t
  // the headers, row counts and command tags stay in the output, which shows how each write was
  // answered.
  RunResult r = TestFixture::psql("scratch", {"-A", "-v", "ON_ERROR_STOP=0", "-f", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "_id|body\n"
            "a|first\n"
            "b|it's\n"
            "(2 rows)\n"
            "INSERT 0 2\n"
            "_id|n\n"
            "a|10\n"
            "(1 row)\n"
            "UPDATE 1\n"
            "_id\n"
            "b\n"
            "(1 row)\n"
            "DELETE 1\n"
            "_id|body|n\n"
            "a|first|10\n"
            "(1 row)\n");
  EXPECT_NE(r.err.find("script.sql:3: ERROR:"), std::string::npos) << r.err;
}

TYPED_TEST(Psql, WrongTokenIsRefused) {
  // The helper would send the right token, so psql is run directly. The password differs from
  // kToken only in the case of its last letter, and psql exits with 2 when it cannot connect.
  RunResult r = run_binary(kPsqlBin,
                           {"-h", "127.0.0.1", "-p", std::to_string(TestFixture::pg_), "-U", "kelm",
                            "-d", "shop", "-X", "-w", "-c", "SELECT 1"},
                           {{"PGPASSWORD", "tok-psqL"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelm::test

// Database drivers against the real daemon, each running a program of its own
// language: psycopg 3 under the system Python, and the JDBC driver under
// java's single-file source launcher. Each program prints what it got, one
// line per step, and the test compares those lines.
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

// The program gets the endpoint's port and the token as its two arguments and leans on the table
// it fills first: p1 Ann 31, p2 O'Brien 40, p3 with age 25 and a null score. show prints each
// value with its Python type, so a number decoded as text would be seen. Errors that are expected
// are caught and printed by SQLSTATE; anything else ends Python with a traceback and a non-zero
// status. The delimiter py is needed because the text itself holds a parenthesis followed by a
// quote, which would end a plain raw string.
constexpr const char* kPsycopgProgram = R"py(import datetime
import sys

import psycopg
from psycopg import sql

port, token = sys.argv[1], sys.argv[2]
conninfo = f"host=127.0.0.1 port={port} dbname=shop user=kelm password={token}"

def show(rows):
    return " ".join("(" + ",".join(f"{type(v).__name__}:{v}" for v in r) + ")" for r in rows)

with psycopg.connect(conninfo, autocommit=True) as c:
    print("server", c.info.server_version, c.info.parameter_status("server_encoding"))
    cur = c.cursor()
    cur.executemany(
        "INSERT INTO people (_id, name, age, score, active) VALUES (%s, %s, %s, %s, %s)",
        [("p1", "Ann", 31, 1.5, True), ("p2", "O'Brien", 40, 2.25, False),
         ("p3", "Zoë; DROP", 25, None, True)])
    print("executemany", cur.rowcount)
    cur.execute("SELECT name, age FROM people WHERE age > %s ORDER BY age", (30,))
    print("text", show(cur.fetchall()))
    b = c.cursor(binary=True)
    b.execute("SELECT name, age, score, active FROM people WHERE _id = %s", ("p2",))
    print("binary", show(b.fetchall()), [d.type_code for d in b.description])
    # Past the driver's prepare threshold the statement runs server-prepared.
    got = []
    for i in range(7):
        cur.execute("SELECT age FROM people WHERE _id = %s", (f"p{i % 3 + 1}",))
        got.append(cur.fetchone()[0])
    print("repeated", got)
    # One server-prepared statement, two ids: the columns stay where the
    # first description put them.
    for pid in ("p1", "p2"):
        b.execute("SELECT * FROM people WHERE _id = %s", (pid,), prepare=True)
        names = [d.name for d in b.description]
        row = dict(zip(names, b.fetchone()))
        print("star", row["_id"], row["name"], row["age"], row["active"],
              [d.type_code for d in b.description if d.name in ("_seq", "age", "score", "active")])
    cur.execute(sql.SQL("SELECT {} FROM {} WHERE {} > %s ORDER BY {} DESC").format(
        sql.Identifier("name"), sql.Identifier("people"), sql.Identifier("age"),
        sql.Identifier("name")), (30,))
    print("quoted", show(cur.fetchall()))
    try:
        cur.execute("SELECT name FROM people WHERE")
    except psycopg.Error as e:
        print("error", e.sqlstate)
    cur.execute("UPDATE people SET age = %s WHERE _id = %s RETURNING _id, age", (32, "p1"))
    print("after error", show(cur.fetchall()))
    # A date goes out in binary unless the placeholder asks for text; the
    # endpoint takes it only as text, and keeps it as a string.
    day = datetime.date(2024, 1, 2)
    try:
        cur.execute("UPDATE people SET since = %s WHERE _id = 'p1'", (day,))
    except psycopg.Error as e:
        print("binary date", e.sqlstate, str(e).split(" —")[0])
    cur.execute("UPDATE people SET since = %t WHERE _id = 'p1' RETURNING since", (day,))
    print("text date", show(cur.fetchall()))

# A connection in the driver's default transaction mode: the error is
# rolled back on the client side and the same connection goes on.
with psycopg.connect(conninfo) as c:
    try:
        c.execute("SELECT * FROM people WHERE age >")
    except psycopg.Error as e:
        print("error", e.sqlstate)
        c.rollback()
    print("recovered", show(c.execute("SELECT count(*) FROM people").fetchall()))
    print("status", c.info.transaction_status.name,
          c.execute("SHOW TRANSACTION ISOLATION LEVEL").fetchone()[0])
    c.commit()
    print("committed", c.info.transaction_status.name)
)py";

// The steps build on one another, so their order matters: batch gets b0 to b9 and then g1 before
// it is summed, and items gets i1 and i2, later t1, before it is counted. Port and token arrive as
// args[0] and args[1]. The program names org.postgresql.PGStatement, so the driver's jar must be
// there for compiling as well as for DriverManager. Auto-commit is switched off only around the
// insert of t1, which gives commit() an open transaction to end.
constexpr const char* kJdbcProgram = R"java(import java.sql.*;
import java.util.*;

public class Check {
  public static void main(String[] args) throws Exception {
    String url = "jdbc:postgresql://127.0.0.1:" + args[0] + "/jdbc";
    try (Connection c = DriverManager.getConnection(url, "kelm", args[1])) {
      DatabaseMetaData md = c.getMetaData();
      System.out.println("product " + md.getDatabaseProductName() + " " + md.getDatabaseProductVersion());
      try (Statement s = c.createStatement()) {
        System.out.println("insert " + s.executeUpdate(
            "INSERT INTO items (_id, name, qty, price, fresh) VALUES "
            + "('i1', 'apple', 3, 0.5, true), ('i2', 'pear', 7, 1.25, false)"));
      }
      // A batch goes out as one pipeline of Bind and Execute messages.
      try (PreparedStatement ps = c.prepareStatement(
               "INSERT INTO batch (_id, v) VALUES (?, ?)")) {
        for (int i = 0; i < 10; i++) {
          ps.setString(1, "b" + i);
          ps.setInt(2, i);
          ps.addBatch();
        }
        System.out.println("batch " + java.util.Arrays.toString(ps.executeBatch()));
      }
      // Generated keys: the driver adds RETURNING * to the statement.
      try (PreparedStatement ps = c.prepareStatement(
               "INSERT INTO batch (_id, v) VALUES (?, ?)", Statement.RETURN_GENERATED_KEYS)) {
        ps.setString(1, "g1");
        ps.setInt(2, 45);
        ps.executeUpdate();
        try (ResultSet rs = ps.getGeneratedKeys()) {
          rs.next();
          System.out.println("key " + rs.getString("_id") + " " + rs.getInt("v"));
        }
      }
      try (ResultSet rs = c.createStatement().executeQuery(
               "SELECT count(*) AS n, sum(v) AS s FROM batch")) {
        rs.next();
        System.out.println("batch rows " + rs.getLong(1) + " " + rs.getLong(2));
      }
      // The driver switches to a server-prepared statement after five runs
      // and then asks for binary results of the types it knows.
      try (PreparedStatement ps = c.prepareStatement(
               "SELECT name, qty, price, fresh FROM items WHERE _id = ?")) {
        StringBuilder got = new StringBuilder();
        for (int i = 0; i < 8; i++) {
          ps.setString(1, i % 2 == 0 ? "i1" : "i2");
          try (ResultSet rs = ps.executeQuery()) {
            while (rs.next()) {
              got.append(rs.getString(1)).append(':').append(rs.getLong(2)).append(':')
                  .append(rs.getDouble(3)).append(':').append(rs.getBoolean(4)).append(' ');
            }
            if (i == 7) {
              ResultSetMetaData m = rs.getMetaData();
              StringBuilder types = new StringBuilder();
              for (int j = 1; j <= m.getColumnCount(); j++) {
                types.append(m.getColumnName(j)).append('=').append(m.getColumnTypeName(j))
                    .append('/').append(m.getColumnType(j)).append(' ');
              }
              System.out.println("types " + types.toString().trim());
            }
          }
        }
        System.out.println("prepared " + got.toString().trim());
        System.out.println("server-prepared "
            + ps.unwrap(org.postgresql.PGStatement.class).isUseServerPrepare());
      }
      // Server-prepared from the first run: the second run's rows must keep
      // the columns the first description gave.
      try (PreparedStatement ps = c.prepareStatement("SELECT * FROM items WHERE _id = ?")) {
        ps.unwrap(org.postgresql.PGStatement.class).setPrepareThreshold(1);
        StringBuilder got = new StringBuilder();
        for (String id : new String[] {"i1", "i2", "i1"}) {
          ps.setString(1, id);
          try (ResultSet rs = ps.executeQuery()) {
            while (rs.next()) {
              got.append(rs.getString("_id")).append(':').append(rs.getString("name")).append(':')
                  .append(rs.getLong("qty")).append(':').append(rs.getLong("_seq") > 0).append(' ');
            }
          }
        }
        System.out.println("star " + got.toString().trim());
      }
      // A transaction as the driver runs one: BEGIN goes out before the first
      // statement, and commit() needs the server to report the open block.
      c.setAutoCommit(false);
      try (Statement s = c.createStatement()) {
        s.executeUpdate("INSERT INTO items (_id, name, qty) VALUES ('t1', 'plum', 4)");
      }
      c.commit();
      c.setAutoCommit(true);
      try (ResultSet rs = c.createStatement().executeQuery(
               "SELECT \"qty\" FROM \"items\" WHERE \"_id\" = 't1'")) {
        rs.next();
        System.out.println("committed " + rs.getLong(1));
      }
      try (PreparedStatement ps = c.prepareStatement(
               "UPDATE items SET qty = ? WHERE _id = ?")) {
        int n = 0;
        for (int i = 0; i < 7; i++) {
          ps.setLong(1, 100 + i);
          ps.setString(2, "i2");
          n += ps.executeUpdate();
        }
        System.out.println("updated " + n);
      }
      try (ResultSet rs = c.createStatement().executeQuery("SELECT qty FROM items WHERE _id = 'i2'")) {
        rs.next();
        System.out.println("qty " + rs.getLong(1));
      }
      // The driver sends a BigDecimal as a binary numeric, a type the
      // endpoint only takes in text.
      try (PreparedStatement ps = c.prepareStatement(
               "INSERT INTO items (_id, price) VALUES ('i9', ?)")) {
        ps.setBigDecimal(1, new java.math.BigDecimal("1.10"));
        ps.executeUpdate();
      } catch (SQLException e) {
        System.out.println("numeric refused " + e.getSQLState() + " " + e.getMessage());
      }
      try (ResultSet rs = md.getTables(null, null, "%", new String[] {"TABLE"})) {
        StringBuilder t = new StringBuilder();
        while (rs.next()) {
          t.append(rs.getString("TABLE_SCHEM")).append('.').append(rs.getString("TABLE_NAME"))
              .append('/').append(rs.getString("TABLE_TYPE")).append(' ');
        }
        System.out.println("tables " + t.toString().trim());
      }
      try (ResultSet rs = md.getColumns(null, null, "items", "%")) {
        StringBuilder t = new StringBuilder();
        while (rs.next()) t.append(rs.getString("COLUMN_NAME")).append(' ');
        System.out.println("columns " + t.toString().trim());
      } catch (SQLException e) {
        System.out.println("columns refused " + e.getSQLState() + " " + e.getMessage());
      }
      try (Statement s = c.createStatement()) {
        try {
          s.executeQuery("SELECT name FROM items WHERE qty >");
        } catch (SQLException e) {
          System.out.println("error " + e.getSQLState());
        }
        try (ResultSet rs = s.executeQuery("SELECT count(*) AS n FROM items")) {
          rs.next();
          System.out.println("after error " + rs.getLong(1));
        }
      }
    }
  }
}
)java";

// Each driver runs against a daemon of each statement path: a statement must
// answer alike on either.
template <typename Path>
class Drivers : public PgSuite<Drivers<Path>> {
 public:
  // The programs log in with this as the password. It is public, like the two members below, so
  // that the base class, which is handed this class as its argument, can read it.
  static constexpr const char* kToken = "tok-drivers";
  // The names are written into the programs too: dbname=shop in Python and the end of the JDBC
  // URL. Keeping the two apart lets the JDBC table listing hold just batch and items, without
  // people.
  static constexpr const char* kDatabases[] = {"shop", "jdbc"};
  // Path is the one thing that differs between the instances of the suite, and it acts through the
  // daemon's environment; the programs do not know which path they run on.
  static Env env() { return path_env<Path>(); }

 protected:
  // Writes `program` to `name` in a fresh directory and runs `command` over
  // it with the endpoint's port and the token as the last two arguments.
  static RunResult run_program(const std::string& name, const char* program,
                               std::vector<std::string> command) {
    // The directory lives until run_binary has returned, as locals are destroyed after the return
    // value is made, so the program file is there for the whole run.
    TempDir dir;
    const auto path = dir / name;
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the client starts; a named one would still be open and perhaps unflushed.
    std::ofstream(path) << program;
    // command must hold at least the program to run. The name is copied, not bound by reference,
    // because the erase below would leave a reference invalid.
    const std::string bin = command.front();
    command.erase(command.begin());
    // For {java, -cp, jar} the arguments become -cp, jar, the path, the port and the token. pg_ is
    // spelled with its class because the base depends on Path, and the compiler does not look up
    // plain names in such a base.
    command.insert(command.end(),
                   {path.string(), std::to_string(PgSuite<Drivers<Path>>::pg_), kToken});
    return run_binary(bin, command, {}, std::chrono::seconds(180));
  }
};

// Each test below runs once for each type in StatementPaths against the same expected text, so a
// path that answers differently fails under its own name.
TYPED_TEST_SUITE(Drivers, StatementPaths, StatementPathName);

TYPED_TEST(Drivers, Psycopg) {
  ASSERT_EQ(check_installed(kPythonBin), "");
  // Importing psycopg in a run of its own keeps a missing module apart from a failure of the check
  // program.
  RunResult has = run_binary(kPythonBin, {"-c", "import psycopg"});
  ASSERT_EQ(has.status, 0) << client_missing("psycopg for " + std::string(kPythonBin)) << "\n"
                           << has.err;
  RunResult r = TestFixture::run_program("check.py", kPsycopgProgram, {kPythonBin});
  // Checked before the output, since a program that dies half way leaves the traceback in err and
  // a cut-off listing in out.
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is one string, so the steps must also come in this order. 150000 is version
  // 15.0 as libpq counts it. The codes in the binary and star lines are PostgreSQL type OIDs: text
  // 25, int8 20, float8 701, bool 16. In the star lines active (16) precedes score (701) though
  // score was inserted first, and both ids give the same order. repeated walks p1, p2, p3 by i % 3
  // + 1: 31, 40, 25 and again. The count after the errors is still 3.
  EXPECT_EQ(r.out,
            "server 150000 UTF8\n"
            "executemany 3\n"
            "text (str:Ann,int:31) (str:O'Brien,int:40)\n"
            "binary (str:O'Brien,int:40,float:2.25,bool:False) [25, 20, 701, 16]\n"
            "repeated [31, 40, 25, 31, 40, 25, 31]\n"
            "star p1 Ann 31 True [20, 16, 20, 701]\n"
            "star p2 O'Brien 40 False [20, 16, 20, 701]\n"
            "quoted (str:O'Brien) (str:Ann)\n"
            "error 42601\n"
            "after error (str:p1,int:32)\n"
            "binary date 08P01 parameter type OID 1082 is not supported in binary format\n"
            "text date (str:2024-01-02)\n"
            "error 42601\n"
            "recovered (int:3)\n"
            "status INTRANS read committed\n"
            "committed IDLE\n");
}

// The driver's column listing numbers its rows with a window function that
// the endpoint does not evaluate: the test pins the refusal the driver gets.
TYPED_TEST(Drivers, Jdbc) {
  ASSERT_EQ(check_installed(kJavaBin), "");
  ASSERT_EQ(check_installed(kJdbcJar), "");
  // -cp has to come before the source file, because java hands whatever follows the file name to
  // the program; that is how the port and token become args[0] and args[1].
  RunResult r = TestFixture::run_program("Check.java", kJdbcProgram, {kJavaBin, "-cp", kJdbcJar});
  // The refusals the program expects are caught inside it. Any other SQLException leaves main and
  // makes java exit with a non-zero status.
  ASSERT_EQ(r.status, 0) << r.err;
  // In batch rows, 0 to 9 add up to 45 and g1 brings another 45, so 11 rows sum to 90. updated
  // counts seven runs of one row each, with quantities 100 to 106, and the last one stays. The row
  // i9 is refused for its binary numeric, so the final count is i1, i2 and t1. In types the number
  // after the slash is the java.sql.Types code. The two refusal messages are compared in full, so
  // a change to their wording in the endpoint must be made here as well.
  EXPECT_EQ(r.out,
            "product PostgreSQL 15.0\n"
            "insert 2\n"
            "batch [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n"
            "key g1 45\n"
            "batch rows 11 90\n"
            "types name=text/12 qty=int8/-5 price=float8/8 fresh=bool/-7\n"
            "prepared apple:3:0.5:true pear:7:1.25:false apple:3:0.5:true pear:7:1.25:false "
            "apple:3:0.5:true pear:7:1.25:false apple:3:0.5:true pear:7:1.25:false\n"
            "server-prepared true\n"
            "star i1:apple:3:true i2:pear:7:true i1:apple:3:true\n"
            "committed 4\n"
            "updated 7\n"
            "qty 106\n"
            "numeric refused 08P01 ERROR: parameter type OID 1700 is not supported in binary "
            "format — the supported set is bool, int2/int4/int8, float4/float8, "
            "text/varchar/json/jsonb. Send it as text, or cast it in the statement\n"
            "tables public.batch/TABLE public.items/TABLE\n"
            "columns refused 0A000 ERROR: JOIN is not supported — KELMQL is single-collection; "
            "join in your client or model the relation with LINK/TRAVERSE\n"
            "error 42601\n"
            "after error 3\n");
}

}  // namespace
}  // namespace kelm::test

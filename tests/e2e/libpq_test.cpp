// libpq against the daemon's PostgreSQL endpoint: the simple protocol with
// several statements in one message, prepared statements with text and binary
// parameters, binary results, and pipelined statements.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#ifdef KELM_NO_LIBPQ
#include "support/clients.h"

// Stands in for all tests below when the build has no libpq. It fails rather than skips, so the
// missing library cannot go unnoticed.
TEST(Libpq, Installed) {
  FAIL() << kelm::test::client_missing("libpq (libpq-fe.h, found at configure time)");
}
#else
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/pg_suite.h"

namespace kelm::test {
namespace {

// Every test runs twice: against a daemon with the SQL evaluator off for
// collections (the parameter false) and against one with it on.
class Libpq : public ::testing::TestWithParam<bool> {
 protected:
  // Starts both daemons once for the whole suite. The port is picked before the start because it
  // is passed as an argument. release() hands the daemons to plain static pointers, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    for (bool evaluator : {false, true}) {
      // The flag doubles as the array index: false is 0 and true is 1.
      uint16_t& pg = pg_[evaluator];
      Daemon*& daemon = daemon_[evaluator];
      pg = free_port();
      const Env env = path_env(evaluator);
      daemon = Daemon::start({"--memory", "--pg-port", std::to_string(pg)}, env).release();
      // Without this wait the first PQconnectdb could come before the endpoint listens and be
      // refused.
      ASSERT_TRUE(daemon->wait_out("postgres endpoint on"));
      // Every connection names shop as its database, so it has to exist before the first SetUp.
      ASSERT_EQ(http(daemon->port(), "POST", "/v1/databases", R"({"name":"shop"})", kJson).status,
                201);
    }
  }
  static void TearDownTestSuite() {
    for (Daemon*& daemon : daemon_) {
      // The pointer is still null if the setup stopped at an early assertion; the delete below
      // accepts that.
      if (daemon) EXPECT_EQ(daemon->stop(), 0);
      delete daemon;
      daemon = nullptr;
    }
  }
  // Each test gets a new connection, but the rows stay in the daemon for the whole suite. Tests
  // therefore use their own collections, or their own ids: items is shared by two tests, with a
  // and b in one and tx in the other.
  void SetUp() override {
    std::string info =
        "host=127.0.0.1 port=" + std::to_string(pg_[GetParam()]) + " dbname=shop user=kelm";
    conn_ = PQconnectdb(info.c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  // PQfinish is also due after a failed connect, since libpq still returns an object to free in
  // that case.
  void TearDown() override { PQfinish(conn_); }

  // Runs a statement that must succeed; returns its result (caller clears).
  PGresult* ok(PGresult* r) {
    // EXPECT and not ASSERT: a fatal assertion needs a function returning void, and the result has
    // to reach the caller anyway so that it can be cleared.
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQresultErrorMessage(r);
    return r;
  }

  static inline Daemon* daemon_[2] = {};
  static inline uint16_t pg_[2] = {};
  PGconn* conn_ = nullptr;
};

TEST_P(Libpq, PreparedTextAndBinary) {
  PQclear(ok(PQexec(conn_, "INSERT INTO items (_id, name, qty) VALUES ('a', 'apple', 3)")));
  PQclear(ok(PQprepare(conn_, "ins", "INSERT INTO items (_id, name, qty) VALUES ($1, $2, $3)", 3,
                       nullptr)));
  // The quote in O'Brien needs no doubling, as a parameter is sent apart from the SQL text. Null
  // lengths and formats mean that all values are nul-terminated text.
  const char* text_values[] = {"b", "O'Brien", "7"};
  PQclear(ok(PQexecPrepared(conn_, "ins", 3, text_values, nullptr, nullptr, 0)));

  // Binary parameters: a text and an int8.
  PQclear(ok(PQprepare(conn_, "get", "SELECT name, qty FROM items WHERE _id = $1 AND qty > $2", 2,
                       nullptr)));
  // No types were declared at PQprepare, so these are the ones the daemon worked out: 25 is text
  // and 20 is int8. The second matters below, where the parameter is sent as 8 raw bytes.
  PGresult* d = ok(PQdescribePrepared(conn_, "get"));
  ASSERT_EQ(PQnparams(d), 2);
  EXPECT_EQ(PQparamtype(d, 0), 25u);
  EXPECT_EQ(PQparamtype(d, 1), 20u);
  ASSERT_EQ(PQnfields(d), 2);
  EXPECT_EQ(PQftype(d, 1), 20u);
  PQclear(d);

  // Builds the int8 value 1 in network order from two halves: four zero bytes, then htonl(1),
  // giving 00 00 00 00 00 00 00 01.
  uint32_t hi = 0, lo = htonl(1);
  char qty[8];
  std::memcpy(qty, &hi, 4);
  std::memcpy(qty + 4, &lo, 4);
  const char* values[] = {"b", qty};
  // Binary values need explicit lengths: qty begins with zero bytes and has no terminator, so it
  // cannot be measured as a string.
  int lengths[] = {1, 8};
  int formats[] = {1, 1};
  // The final 1 asks for binary results; the arrays before it describe only the parameters.
  PGresult* r = ok(PQexecPrepared(conn_, "get", 2, values, lengths, formats, 1));
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0)), "O'Brien");
  ASSERT_EQ(PQgetlength(r, 0, 1), 8);
  const auto* q = reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 1));
  // In big-endian order the last byte is the lowest, so a qty of 7 shows up in q[7].
  EXPECT_EQ(q[7], 7);
  PQclear(r);

  // Text results of the same statement, parameters in text.
  const char* tv[] = {"a", "0"};
  r = ok(PQexecPrepared(conn_, "get", 2, tv, nullptr, nullptr, 0));
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "apple");
  // The number now comes as the digit 3 instead of 8 bytes: the result format belongs to each
  // execution, not to the prepared statement.
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "3");
  PQclear(r);
}

TEST_P(Libpq, ExecParamsAndErrors) {
  const char* v[] = {"1"};
  PGresult* r =
      PQexecParams(conn_, "SELECT $1 AS x FROM nowhere WHERE", 1, nullptr, v, nullptr, nullptr, 0);
  EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
  PQclear(r);
  // The connection goes on after the failed pipeline.
  r = ok(PQexec(conn_, "SELECT 1"));
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");
  PQclear(r);
}

// The 8-byte big-endian integer or double of a binary cell.
uint64_t be64(const char* p) {
  uint64_t v = 0;
  // The cast to unsigned char prevents sign extension, where a byte such as fe would turn into
  // ffff...fe and overwrite the bytes already collected. Seven ff bytes and one fe give
  // 0xfffffffffffffffe, which is -2 as an int64_t.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

TEST_P(Libpq, SimpleProtocolSeveralStatementsInOneMessage) {
  // PQsendQuery is used because PQexec would return only the last of the three results.
  ASSERT_EQ(PQsendQuery(conn_,
                        "INSERT INTO notes (_id, n, f, ok, tag) VALUES ('x', 1, 2.5, true, NULL);"
                        "SELECT n, f, ok, tag FROM notes WHERE _id = 'x';"
                        "SELECT count(*) AS c FROM notes"),
            1);
  std::vector<std::string> seen;
  // Null marks the end of the whole message. The loop has to get that far before the connection
  // accepts another command.
  while (PGresult* r = PQgetResult(conn_)) {
    std::string line = PQresStatus(PQresultStatus(r));
    line += " " + std::string(PQcmdStatus(r));
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j)
        line += " " + std::string(PQfname(r, j)) + "=" +
                (PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
    seen.push_back(line);
    PQclear(r);
  }
  // Each statement answers separately and in order, and the SELECTs already see the row inserted
  // by the same message. In the text format true reads "t"; a NULL has to be asked for with
  // PQgetisnull, since PQgetvalue gives an empty string for it.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PGRES_COMMAND_OK INSERT 0 1",
                      "PGRES_TUPLES_OK SELECT 1 n=1 f=2.5 ok=t tag=NULL",
                      "PGRES_TUPLES_OK SELECT 1 c=1",
                  }));
}

TEST_P(Libpq, BinaryResultsOfEachType) {
  PQclear(
      ok(PQexec(conn_, "INSERT INTO typed (_id, n, f, ok, s) VALUES ('t', -2, 0.25, true, 'hé')")));
  const char* id[] = {"t"};
  // The id is sent as text while the trailing 1 asks for binary cells; the two formats are
  // independent.
  PGresult* r = ok(PQexecParams(conn_, "SELECT n, f, ok, s FROM typed WHERE _id = $1", 1, nullptr,
                                id, nullptr, nullptr, 1));
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_EQ(PQftype(r, 0), 20u);
  // 701 is float8 and 16 is bool, next to the int8 (20) and text (25) columns.
  EXPECT_EQ(PQftype(r, 1), 701u);
  EXPECT_EQ(PQftype(r, 2), 16u);
  EXPECT_EQ(PQftype(r, 3), 25u);
  ASSERT_EQ(PQgetlength(r, 0, 0), 8);
  EXPECT_EQ(static_cast<int64_t>(be64(PQgetvalue(r, 0, 0))), -2);
  ASSERT_EQ(PQgetlength(r, 0, 1), 8);
  // The cell holds the bits of the double in network order. be64 puts them into host order, and
  // memcpy then reinterprets them without breaking aliasing rules. 0.25 is exact in binary, so
  // plain equality is enough.
  const uint64_t bits = be64(PQgetvalue(r, 0, 1));
  double f;
  std::memcpy(&f, &bits, 8);
  EXPECT_EQ(f, 0.25);
  ASSERT_EQ(PQgetlength(r, 0, 2), 1);
  // A binary bool is one byte of value 1, not the letter t of the text format.
  EXPECT_EQ(PQgetvalue(r, 0, 2)[0], 1);
  // Compared by length in bytes: é takes two bytes in UTF-8, so the cell is 3 bytes long.
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 3), PQgetlength(r, 0, 3)), "hé");
  PQclear(r);
}

// Statements sent back to back without waiting: each answers in order, a
// failure aborts the rest of its batch only, and the next batch runs.
// An answer far larger than the socket's send buffer goes out in several
// writes; every row must arrive whole and in order.
TEST_P(Libpq, AnswerLargerThanTheSendBuffer) {
  constexpr int kRows = 4000;
  // The letter changes from row to row (row 0 is all a, row 27 all b), so rows that were mixed up
  // or cut off do not compare equal. 4000 rows of 2000 bytes make 8 MB.
  auto pad = [](int i) { return std::string(2000, static_cast<char>('a' + i % 26)); };
  // Filled by 20 statements of 200 rows, each about 400 KB of SQL.
  for (int start = 0; start < kRows; start += 200) {
    std::string sql = "INSERT INTO big (_id, n, pad) VALUES ";
    for (int i = start; i < start + 200; ++i) {
      char id[16];
      // Zero padding makes the text order of the ids match the numeric order. Without it r10 would
      // sort before r9, and the row-by-row check after ORDER BY _id would fail.
      std::snprintf(id, sizeof id, "r%05d", i);
      sql += (i > start ? ", ('" : "('") + std::string(id) + "', " + std::to_string(i) + ", '" +
             pad(i) + "')";
    }
    PQclear(ok(PQexec(conn_, sql.c_str())));
  }
  PGresult* r = ok(PQexec(conn_, "SELECT n, pad FROM big ORDER BY _id"));
  ASSERT_EQ(PQntuples(r), kRows);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(std::string(PQgetvalue(r, i, 0)), std::to_string(i)) << i;
    ASSERT_EQ(std::string(PQgetvalue(r, i, 1)), pad(i)) << i;
  }
  PQclear(r);
}

TEST_P(Libpq, PipelinedStatements) {
  ASSERT_EQ(PQenterPipelineMode(conn_), 1);
  const char* a[] = {"p1", "10"};
  const char* b[] = {"p2", "20"};
  const char* id[] = {"p1"};
  const Oid types[] = {25, 20};  // the value is stored as a number, not as its text
  ASSERT_EQ(PQsendQueryParams(conn_, "INSERT INTO piped (_id, v) VALUES ($1, $2)", 2, types, a,
                              nullptr, nullptr, 0),
            1);
  ASSERT_EQ(PQsendQueryParams(conn_, "INSERT INTO piped (_id, v) VALUES ($1, $2)", 2, types, b,
                              nullptr, nullptr, 0),
            1);
  ASSERT_EQ(PQsendQueryParams(conn_, "SELECT v FROM piped WHERE _id = $1", 1, nullptr, id, nullptr,
                              nullptr, 0),
            1);
  // Each sync closes a batch. There are three: two inserts and a select; a broken statement
  // followed by a valid one; and a sum over what the first batch stored.
  ASSERT_EQ(PQpipelineSync(conn_), 1);
  ASSERT_EQ(PQsendQueryParams(conn_, "SELECT FROM WHERE", 0, nullptr, nullptr, nullptr, nullptr, 0),
            1);
  ASSERT_EQ(PQsendQueryParams(conn_, "SELECT v FROM piped WHERE _id = $1", 1, nullptr, id, nullptr,
                              nullptr, 0),
            1);
  ASSERT_EQ(PQpipelineSync(conn_), 1);
  ASSERT_EQ(PQsendQueryParams(conn_, "SELECT sum(v) AS s FROM piped", 0, nullptr, nullptr, nullptr,
                              nullptr, 0),
            1);
  ASSERT_EQ(PQpipelineSync(conn_), 1);

  // One line per result: its status, and the first cell when there is one.
  std::vector<std::string> seen;
  // In pipeline mode null ends the results of one statement, not of the pipeline, so the loop
  // counts the three syncs instead of stopping at null.
  for (int syncs = 0; syncs < 3;) {
    PGresult* r = PQgetResult(conn_);
    if (!r) continue;  // the end of one statement's results
    std::string line = PQresStatus(PQresultStatus(r));
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) ++syncs;
    if (PQntuples(r) > 0) line += std::string(" ") + PQgetvalue(r, 0, 0);
    if (PQresultStatus(r) == PGRES_FATAL_ERROR)
      line += std::string(" ") + PQresultErrorField(r, PG_DIAG_SQLSTATE);
    seen.push_back(line);
    PQclear(r);
  }
  // The valid SELECT behind the broken one gives PIPELINE_ABORTED and does not run. The sum in the
  // next batch is 10 + 20 = 30, which shows that the first batch was kept.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PGRES_COMMAND_OK",
                      "PGRES_COMMAND_OK",
                      "PGRES_TUPLES_OK 10",
                      "PGRES_PIPELINE_SYNC",
                      "PGRES_FATAL_ERROR 0A000",
                      "PGRES_PIPELINE_ABORTED",
                      "PGRES_PIPELINE_SYNC",
                      "PGRES_TUPLES_OK 30",
                      "PGRES_PIPELINE_SYNC",
                  }));
  // libpq refuses to leave pipeline mode while results are pending, so a 1 here also proves that
  // everything was read.
  ASSERT_EQ(PQexitPipelineMode(conn_), 1);
  PGresult* r = ok(PQexec(conn_, "SELECT 1"));
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");
  PQclear(r);
}

// Drivers read the transaction status from every ReadyForQuery.
TEST_P(Libpq, TransactionStatusFollowsTheBlock) {
  EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_IDLE);
  PQclear(ok(PQexec(conn_, "BEGIN")));
  EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_INTRANS);
  PQclear(ok(PQexec(conn_, "INSERT INTO items (_id, name) VALUES ('tx', 'fig')")));
  // A failed statement leaves the block open and usable: the status stays INTRANS instead of
  // moving to the failed state that PostgreSQL itself would report, and the COMMIT below succeeds.
  PQclear(PQexec(conn_, "SELECT nope FROM"));
  EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_INTRANS);
  PQclear(ok(PQexec(conn_, "COMMIT")));
  EXPECT_EQ(PQtransactionStatus(conn_), PQTRANS_IDLE);
}

// Bool() yields false and true, the two values that SetUpTestSuite started daemons for.
INSTANTIATE_TEST_SUITE_P(Paths, Libpq, ::testing::Bool(), path_name);

}  // namespace
}  // namespace kelm::test
#endif  // KELM_NO_LIBPQ

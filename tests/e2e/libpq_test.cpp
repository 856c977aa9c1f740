// libpq against the daemon's PostgreSQL endpoint: prepared statements with
// text and binary parameters, and binary results.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstring>
#include <string>

#include "support/daemon.h"
#include "support/http_client.h"

namespace kelm::test {
namespace {

class Libpq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = free_port();
    daemon_ = Daemon::start({"--memory", "--pg-port", std::to_string(pg_)}).release();
    ASSERT_TRUE(daemon_->wait_out("postgres endpoint on"));
    ASSERT_EQ(http(daemon_->port(), "POST", "/v1/databases", R"({"name":"shop"})", kJson).status,
              201);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(daemon_->stop(), 0);
    delete daemon_;
  }
  void SetUp() override {
    std::string info = "host=127.0.0.1 port=" + std::to_string(pg_) + " dbname=shop user=kelm";
    conn_ = PQconnectdb(info.c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  void TearDown() override { PQfinish(conn_); }

  // Runs a statement that must succeed; returns its result (caller clears).
  PGresult* ok(PGresult* r) {
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << PQresultErrorMessage(r);
    return r;
  }

  static inline Daemon* daemon_ = nullptr;
  static inline uint16_t pg_ = 0;
  PGconn* conn_ = nullptr;
};

TEST_F(Libpq, PreparedTextAndBinary) {
  PQclear(ok(PQexec(conn_, "INSERT INTO items (_id, name, qty) VALUES ('a', 'apple', 3)")));
  PQclear(ok(PQprepare(conn_, "ins", "INSERT INTO items (_id, name, qty) VALUES ($1, $2, $3)", 3,
                       nullptr)));
  const char* text_values[] = {"b", "O'Brien", "7"};
  PQclear(ok(PQexecPrepared(conn_, "ins", 3, text_values, nullptr, nullptr, 0)));

  // Binary parameters: a text and an int8.
  PQclear(ok(PQprepare(conn_, "get", "SELECT name, qty FROM items WHERE _id = $1 AND qty > $2", 2,
                       nullptr)));
  PGresult* d = ok(PQdescribePrepared(conn_, "get"));
  ASSERT_EQ(PQnparams(d), 2);
  EXPECT_EQ(PQparamtype(d, 0), 25u);
  EXPECT_EQ(PQparamtype(d, 1), 20u);
  ASSERT_EQ(PQnfields(d), 2);
  EXPECT_EQ(PQftype(d, 1), 20u);
  PQclear(d);

  uint32_t hi = 0, lo = htonl(1);
  char qty[8];
  std::memcpy(qty, &hi, 4);
  std::memcpy(qty + 4, &lo, 4);
  const char* values[] = {"b", qty};
  int lengths[] = {1, 8};
  int formats[] = {1, 1};
  PGresult* r = ok(PQexecPrepared(conn_, "get", 2, values, lengths, formats, 1));
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_EQ(std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0)), "O'Brien");
  ASSERT_EQ(PQgetlength(r, 0, 1), 8);
  const auto* q = reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 1));
  EXPECT_EQ(q[7], 7);
  PQclear(r);

  // Text results of the same statement, parameters in text.
  const char* tv[] = {"a", "0"};
  r = ok(PQexecPrepared(conn_, "get", 2, tv, nullptr, nullptr, 0));
  ASSERT_EQ(PQntuples(r), 1);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "apple");
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "3");
  PQclear(r);
}

TEST_F(Libpq, ExecParamsAndErrors) {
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

}  // namespace
}  // namespace kelm::test

// Writes through psql and reads over HTTP, and the other way round: the same
// documents and the same history (versions, sequence numbers) on both sides.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "support/daemon.h"
#include "support/http_client.h"

namespace kelm::test {
namespace {

class PgWrites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = free_port();
    daemon_ = Daemon::start({"--memory", "--pg-port", std::to_string(pg_)}).release();
    ASSERT_TRUE(daemon_->wait_out("postgres endpoint on"));
    // The first HTTP write creates the database.
    HttpResponse r = http(daemon_->port(), "POST", "/v1/databases/shop/put",
                          R"({"coll":"users","id":"h1","doc":{"name":"Hal"}})",
                          {{"content-type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(daemon_->stop(), 0);
    delete daemon_;
  }
  static RunResult psql(const std::string& command) {
    return run_binary("/usr/bin/psql", {"-h", "127.0.0.1", "-p", std::to_string(pg_), "-U", "kelm",
                                        "-d", "shop", "-X", "-A", "-t", "-q", "-w", "-c", command});
  }
  static json::value row(std::string_view id) {
    HttpResponse r =
        http(daemon_->port(), "GET", "/v1/databases/shop/rows/users/" + std::string(id));
    return json::parse(r.body).at("row");
  }
  static inline Daemon* daemon_ = nullptr;
  static inline uint16_t pg_ = 0;
};

TEST_F(PgWrites, InsertUpdateDeleteWithReturningMatchHttp) {
  RunResult r = psql(
      "INSERT INTO users (_id, name, note) VALUES ('u1', 'Ann', 'a  b') "
      "RETURNING _id, name, note");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "u1|Ann|a  b\n");
  const json::value v1 = row("u1");
  EXPECT_EQ(v1.at("name"), "Ann");
  EXPECT_EQ(v1.at("note"), "a  b");
  const uint64_t seq1 = v1.at("_seq").to_number<uint64_t>();

  r = psql("UPDATE users SET name = 'Anna' WHERE _id = 'u1' RETURNING name, _seq");
  ASSERT_EQ(r.status, 0) << r.err;
  const json::value v2 = row("u1");
  EXPECT_EQ(v2.at("name"), "Anna");
  EXPECT_EQ(v2.at("note"), "a  b");
  const uint64_t seq2 = v2.at("_seq").to_number<uint64_t>();
  EXPECT_GT(seq2, seq1);
  EXPECT_EQ(r.out, "Anna|" + std::to_string(seq2) + "\n");

  // The previous version stays readable on both sides.
  r = psql("SELECT name FROM users AS OF SYSTEM TIME " + std::to_string(seq1) +
           " WHERE _id = 'u1'");
  EXPECT_EQ(r.out, "Ann\n") << r.err;
  HttpResponse old = http(daemon_->port(), "GET",
                          "/v1/databases/shop/rows/users/u1?as_of=" + std::to_string(seq1));
  EXPECT_NE(old.body.find("\"Ann\""), std::string::npos) << old.body;

  // A document written over HTTP reads back through SQL.
  r = psql("SELECT name FROM users WHERE _id = 'h1'");
  EXPECT_EQ(r.out, "Hal\n") << r.err;

  r = psql("DELETE FROM users WHERE _id = 'u1' RETURNING _id, name");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "u1|Anna\n");
  EXPECT_TRUE(row("u1").is_null());
}

TEST_F(PgWrites, CommentedReturningAnswersNoRows) {
  RunResult r = psql("INSERT INTO users (_id, name) VALUES ('c1', 'x') -- no RETURNING");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(row("c1").at("name"), "x");
}

TEST_F(PgWrites, RefusalsAndRollbackWarning) {
  RunResult r = psql("INSERT INTO users (name) VALUES ('a' || 'b')");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot use \"'a' || 'b'\" as a value"), std::string::npos) << r.err;

  r = psql("BEGIN; INSERT INTO users (_id, name) VALUES ('t1', 'kept'); ROLLBACK");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING:  ROLLBACK did not undo anything"), std::string::npos) << r.err;
  EXPECT_EQ(row("t1").at("name"), "kept");
}

}  // namespace
}  // namespace kelm::test

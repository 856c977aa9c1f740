// Writes through psql and reads over HTTP, and the other way round: the same
// documents and the same history (versions, sequence numbers) on both sides.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/pg_suite.h"

namespace kelm::test {
namespace {

// Every test runs against a daemon with the SQL evaluator off for
// collections (the parameter false) and against one with it on.
class PgWrites : public ::testing::TestWithParam<bool> {
 protected:
  // Runs once for the whole suite, so the tests for one parameter share a daemon and whatever
  // documents earlier tests left in it. Each test therefore writes under ids of its own (u1, c1,
  // t1) and finds h1 already there.
  static void SetUpTestSuite() {
    for (bool evaluator : {false, true}) {
      pg_[evaluator] = free_port();
      const Env env = path_env(evaluator);
      // A reference to the static slot, so the daemon is already recorded when an assertion below
      // returns early, and the teardown can still stop it.
      Daemon*& d = daemon_[evaluator];
      // release() gives up the smart pointer's ownership; from here the static slot owns the
      // daemon until TearDownTestSuite deletes it.
      d = Daemon::start({"--memory", "--pg-port", std::to_string(pg_[evaluator])}, env).release();
      ASSERT_TRUE(d->wait_out("postgres endpoint on"));
      // The first HTTP write creates the database.
      HttpResponse r = http(d->port(), "POST", "/v1/databases/shop/put",
                            R"({"coll":"users","id":"h1","doc":{"name":"Hal"}})",
                            {{"content-type", "application/json"}});
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  static void TearDownTestSuite() {
    for (Daemon*& d : daemon_) {
      // A slot is null when set-up returned before reaching it.
      if (d) EXPECT_EQ(d->stop(), 0);
      delete d;
      d = nullptr;
    }
  }
  Daemon& daemon() const { return *daemon_[GetParam()]; }
  // The flags leave only data on stdout: -X ignores any psqlrc, -A and -t give bare rows with
  // columns joined by '|', -q drops command tags such as "INSERT 0 1". With -w psql fails instead
  // of waiting for a password.
  RunResult psql(const std::string& command) const {
    return run_binary("/usr/bin/psql",
                      {"-h", "127.0.0.1", "-p", std::to_string(pg_[GetParam()]), "-U", "kelm", "-d",
                       "shop", "-X", "-A", "-t", "-q", "-w", "-c", command});
  }
  // The current version of a users document as HTTP shows it; JSON null once the document is
  // deleted.
  json::value row(std::string_view id) const {
    HttpResponse r =
        http(daemon().port(), "GET", "/v1/databases/shop/rows/users/" + std::string(id));
    return json::parse(r.body).at("row");
  }
  // Indexed by the test parameter: false is slot 0, true is slot 1.
  static inline Daemon* daemon_[2] = {};
  static inline uint16_t pg_[2] = {};
};

TEST_P(PgWrites, InsertUpdateDeleteWithReturningMatchHttp) {
  RunResult r = psql(
      "INSERT INTO users (_id, name, note) VALUES ('u1', 'Ann', 'a  b') "
      "RETURNING _id, name, note");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "u1|Ann|a  b\n");
  const json::value v1 = row("u1");
  EXPECT_EQ(v1.at("name"), "Ann");
  EXPECT_EQ(v1.at("note"), "a  b");
  // Kept to read this version again after the update replaces it.
  const uint64_t seq1 = v1.at("_seq").to_number<uint64_t>();

  r = psql("UPDATE users SET name = 'Anna' WHERE _id = 'u1' RETURNING name, _seq");
  ASSERT_EQ(r.status, 0) << r.err;
  const json::value v2 = row("u1");
  EXPECT_EQ(v2.at("name"), "Anna");
  // The UPDATE set only name, so note must carry over, both its spaces included.
  EXPECT_EQ(v2.at("note"), "a  b");
  const uint64_t seq2 = v2.at("_seq").to_number<uint64_t>();
  EXPECT_GT(seq2, seq1);
  // RETURNING must report the sequence number of the new version, the same one HTTP shows.
  EXPECT_EQ(r.out, "Anna|" + std::to_string(seq2) + "\n");

  // The previous version stays readable on both sides.
  r = psql("SELECT name FROM users AS OF SYSTEM TIME " + std::to_string(seq1) +
           " WHERE _id = 'u1'");
  EXPECT_EQ(r.out, "Ann\n") << r.err;
  HttpResponse old = http(daemon().port(), "GET",
                          "/v1/databases/shop/rows/users/u1?as_of=" + std::to_string(seq1));
  EXPECT_NE(old.body.find("\"Ann\""), std::string::npos) << old.body;

  // A document written over HTTP reads back through SQL.
  r = psql("SELECT name FROM users WHERE _id = 'h1'");
  EXPECT_EQ(r.out, "Hal\n") << r.err;

  r = psql("DELETE FROM users WHERE _id = 'u1' RETURNING _id, name");
  ASSERT_EQ(r.status, 0) << r.err;
  // RETURNING on a delete gives the values the document last had, hence Anna and not Ann.
  EXPECT_EQ(r.out, "u1|Anna\n");
  EXPECT_TRUE(row("u1").is_null());
}

// The word RETURNING stands only in a trailing SQL comment; taking it for a clause could print a
// row, so stdout must be empty.
TEST_P(PgWrites, CommentedReturningAnswersNoRows) {
  RunResult r = psql("INSERT INTO users (_id, name) VALUES ('c1', 'x') -- no RETURNING");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(row("c1").at("name"), "x");
}

TEST_P(PgWrites, RefusalsAndRollbackWarning) {
  RunResult r = psql("INSERT INTO users (name) VALUES ('a' || 'b')");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot use \"'a' || 'b'\" as a value"), std::string::npos) << r.err;

  // All three statements go in one -c string. The ROLLBACK succeeds with a warning on stderr, and
  // the insert before it stays.
  r = psql("BEGIN; INSERT INTO users (_id, name) VALUES ('t1', 'kept'); ROLLBACK");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING:  ROLLBACK did not undo anything"), std::string::npos) << r.err;
  EXPECT_EQ(row("t1").at("name"), "kept");
}

INSTANTIATE_TEST_SUITE_P(Paths, PgWrites, ::testing::Bool(), path_name);

}  // namespace
}  // namespace kelm::test

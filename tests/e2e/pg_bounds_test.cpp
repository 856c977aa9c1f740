// Bounds of one statement on the real daemon: a statement that would hold more
// than its memory budget fails alone (54000) while the daemon's memory stays
// near the budget, a statement out of time fails (57014), a statement whose
// client left stops, other clients are served meanwhile, and a large plain
// SELECT streams through a bounded window instead of being gathered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/pg_raw.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

constexpr size_t kBudgetMiB = 4;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// A body on which slow_regex() tries each of its alternatives at every
// second byte: a third of a second a document in a Release build on a fast
// processor, so that no machine finishes a statement over a few hundred
// documents before the tests below are done with it.
std::string slow_body() {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "zq";
  return body;
}

// A regular expression that matches none of the documents and costs its
// full program on every character.
std::string slow_regex() {
  std::string re;
  for (int i = 0; i < 20000; ++i) {
    if (i) re += '|';
    re += "zq" + std::to_string(i) + "x";
  }
  return re;
}

std::string asan_options() {
  const char* own = std::getenv("ASAN_OPTIONS");
  std::string out = own ? std::string(own) + ":" : std::string();
  return out + "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
}

class Bounds {
 public:
  explicit Bounds(Env env) {
    pg_ = free_port();
    env.emplace_back("KELMD_PG_STATEMENT_MEMORY", std::to_string(kBudgetMiB) + "MiB");
    // The sanitizer keeps freed memory a while; a small quarantine keeps the
    // daemon's resident memory a measure of what it holds.
    env.emplace_back("ASAN_OPTIONS", asan_options());
    daemon_ = Daemon::start({(dir_ / "data").string(), "--pg-port", std::to_string(pg_)}, env);
    EXPECT_TRUE(daemon_->wait_out("postgres endpoint on"));
    EXPECT_EQ(http(daemon_->port(), "POST", "/v1/databases", R"({"name":"b"})", kJson).status, 201);
  }
  ~Bounds() { EXPECT_EQ(daemon_->stop(), 0); }

  std::unique_ptr<Raw> session() const {
    auto s = std::make_unique<Raw>(pg_, 120);
    s->send(startup_packet({{"user", "kelm"}, {"database", "b"}}));
    EXPECT_TRUE(s->read_until(kReady).ends_with(kReady));
    return s;
  }
  // The whole answer of `sql` on a fresh connection, up to ReadyForQuery.
  std::string answer(std::string_view sql) const {
    auto s = session();
    s->send(query(sql));
    return s->read_until(kReady);
  }
  std::string run(std::string_view sql) const { return summary(answer(sql)); }

  // `n` documents of `coll` with ids d00000.. and `body` each, about a
  // kilobyte unless given.
  void seed(std::string_view coll, int n, const std::string& body = std::string(1000, 'w')) const {
    for (int from = 0; from < n; from += 500) {
      std::string sql = "INSERT INTO " + std::string(coll) + " (_id, n, body) VALUES ";
      for (int i = from; i < n && i < from + 500; ++i) {
        if (i > from) sql += ',';
        char id[16];
        std::snprintf(id, sizeof id, "d%05d", i);
        sql += "('" + std::string(id) + "', " + std::to_string(i) + ", '" + body + "')";
      }
      ASSERT_EQ(run(sql), "CZ");
    }
  }

  // Served meanwhile and after: HTTP and a second PostgreSQL connection.
  void others_served() const {
    EXPECT_EQ(http(daemon_->port(), "GET", "/health").status, 200);
    EXPECT_EQ(run("SELECT 1"), "TDCZ");
  }

  Daemon& daemon() const { return *daemon_; }

 private:
  TempDir dir_;
  uint16_t pg_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

size_t count_rows(std::string_view bytes) {
  size_t n = 0;
  for (const auto& [type, body] : messages(bytes)) n += type == 'D';
  return n;
}

TEST(PgBounds, StatementsOverTheBudgetFailAloneAndLargeScansStream) {
  Bounds b(Env{});
  b.seed("docs", 6000);  // about 6 MB of documents: more than the budget
  const size_t base_kib = status_kib(b.daemon().pid(), "VmRSS");

  const std::string kilo(1000, 'x');
  struct Case {
    const char* what;
    std::string sql;
  } cases[] = {
      {"cross join count",
       "SELECT count(*) FROM generate_series(1,3000) a, generate_series(1,3000) b"},
      {"cross join sorted",
       "SELECT * FROM generate_series(1,1000000) a, generate_series(1,1000000) b "
       "ORDER BY 1 DESC LIMIT 5"},
      {"string_agg",
       "SELECT length(string_agg('" + kilo + "', ',')) FROM generate_series(1,1000000)"},
      {"array_agg", "SELECT array_agg(a) FROM generate_series(1,1000000) a"},
      {"union", "SELECT a FROM generate_series(1,1000000) a UNION SELECT 1"},
      {"gathered scan", "SELECT * FROM docs ORDER BY n DESC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = b.answer(c.sql);
    EXPECT_EQ(summary(got), "E54000Z");
    EXPECT_NE(got.find("KELMD_PG_STATEMENT_MEMORY"), std::string::npos);
  }
  b.others_served();

  // A plain scan over more than the budget goes out row by row.
  const std::string all = b.answer("SELECT * FROM docs");
  EXPECT_EQ(count_rows(all), 6000u);
  EXPECT_EQ(summary(all).back(), 'Z');
  EXPECT_EQ(summary(all).find('E'), std::string::npos);
  EXPECT_NE(all.find(std::string("SELECT 6000\0", 12)), std::string::npos);

  // The daemon's memory stayed in the budget's order of magnitude; any one
  // of these statements unbounded takes gigabytes.
  const size_t peak_kib = status_kib(b.daemon().pid(), "VmHWM");
  EXPECT_LT(peak_kib - std::min(peak_kib, base_kib), 40 * kBudgetMiB * 1024)
      << "base " << base_kib << " KiB, peak " << peak_kib << " KiB";
}

TEST(PgBounds, StreamedCellThatDoesNotFitItsAnnouncedTypeEndsTheStatement) {
  Bounds b(Env{});
  b.seed("mixed", 1500);  // more than the window of a quarter of the budget
  ASSERT_EQ(b.run("INSERT INTO mixed (_id, n, body) VALUES ('z', 'text', 'w')"), "CZ");
  const std::string got = b.answer("SELECT * FROM mixed");
  EXPECT_EQ(summary(got).substr(0, 2), "TD");
  EXPECT_TRUE(summary(got).ends_with("E42804Z")) << summary(got).substr(summary(got).size() - 10);
  EXPECT_NE(got.find("\"n\" was sent as bigint"), std::string::npos);
  // Ordered, the whole result is typed first: n becomes text.
  EXPECT_EQ(count_rows(b.answer("SELECT _id, n FROM mixed ORDER BY n")), 1501u);
}

TEST(PgBounds, EvaluatorSelfJoinOverTheBudgetFails) {
  Bounds b(Env{{"KELMD_SQL_ENGINE", "1"}});
  b.seed("docs", 300);
  const size_t base_kib = status_kib(b.daemon().pid(), "VmRSS");
  const std::string join3 = "SELECT count(*) FROM docs a, docs b, docs c";
  EXPECT_EQ(b.run(join3), "E54000Z");
  EXPECT_EQ(b.run("SELECT count(*) FROM docs a, docs b WHERE a.n = b.n"), "TDCZ");
  // EXPLAIN runs the statement for its figures, and Describe runs it to learn
  // its columns: both within the same budget.
  EXPECT_EQ(b.run("EXPLAIN " + join3), "E54000Z");
  {
    auto s = b.session();
    s->send(frame('P', cstr("") + cstr(join3) + be16(0)) + frame('D', "S" + cstr("")) + frame('S'));
    const std::string described = summary(s->read_until(kReady));
    EXPECT_EQ(described.find('E'), std::string::npos) << described;
    s->send(frame('B', cstr("") + cstr("") + be16(0) + be16(0) + be16(0)) +
            frame('E', cstr("") + be32(0)) + frame('S'));
    EXPECT_EQ(summary(s->read_until(kReady)), "2E54000Z");
  }
  b.others_served();
  const size_t peak_kib = status_kib(b.daemon().pid(), "VmHWM");
  EXPECT_LT(peak_kib - std::min(peak_kib, base_kib), 40 * kBudgetMiB * 1024);
}

TEST(PgBounds, StatementOutOfTimeFails) {
  Bounds b(Env{{"KELMD_PG_STATEMENT_TIMEOUT", "200ms"}});
  b.seed("docs", 200, slow_body());
  const std::string got = b.answer("SELECT count(*) FROM docs WHERE body ~ '" + slow_regex() + "'");
  EXPECT_EQ(summary(got), "E57014Z");
  EXPECT_NE(got.find("canceling statement due to statement timeout"), std::string::npos);
  b.others_served();
}

TEST(PgBounds, LongStatementNeitherHoldsUpOthersNorOutlivesItsClient) {
  Bounds b(Env{});
  b.seed("docs", 300, slow_body());
  // Long enough to outlast everything below by far.
  auto long_one = b.session();
  long_one->send(query("SELECT count(*) FROM docs WHERE body ~ '" + slow_regex() + "'"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) b.others_served();
  long_one->close();
  EXPECT_TRUE(b.daemon().wait_err("the statement was stopped", std::chrono::seconds(20)));
  b.others_served();
}

}  // namespace
}  // namespace kelm::test

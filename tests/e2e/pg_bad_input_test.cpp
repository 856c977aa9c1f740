// Hostile and broken input on the PostgreSQL endpoint of the real daemon:
// deep nesting, invalid UTF-8 in statements, parameters and start-up values,
// malformed extended-protocol messages, and clients that vanish in the middle
// of a message or of a result. Each is answered (or the connection closed)
// without harm to other clients, and no stored document is lost or changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/http_client.h"
#include "support/pg_raw.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

using namespace std::string_literals;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

constexpr size_t kDeep = 100'000;

class PgBadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    start();
    ASSERT_EQ(http(daemon_->port(), "POST", "/v1/databases", R"({"name":"shop"})", kJson).status,
              201);
    auto s = session();
    EXPECT_EQ(run(*s, query("INSERT INTO keep (_id, n, name) VALUES ('k1', 1, 'one'), "
                            "('k2', 2, 'two'), ('k3', 3, 'three')")),
              "CZ");
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    delete daemon_;
    delete dir_;
  }
  static void start() {
    pg_ = free_port();
    daemon_ =
        Daemon::start({(*dir_ / "data").string(), "--pg-port", std::to_string(pg_)}).release();
    ASSERT_TRUE(daemon_->wait_out("postgres endpoint on"));
  }

  // A connection past its greeting.
  static std::unique_ptr<Raw> session(
      const std::vector<std::pair<std::string, std::string>>& params = {{"user", "kelm"},
                                                                        {"database", "shop"}}) {
    // Megabytes of statement text take a while under the sanitizers.
    auto s = std::make_unique<Raw>(pg_, 120);
    s->send(startup_packet(params));
    EXPECT_TRUE(s->read_until(kReady).ends_with(kReady));
    return s;
  }
  // Sends `bytes` and sums up the answer up to the next ReadyForQuery.
  static std::string run(Raw& s, std::string_view bytes) {
    s.send(bytes);
    return summary(s.read_until(kReady));
  }
  // The rows of a SELECT on a fresh connection: cells joined by "|", rows by
  // ","; "error" when the statement fails.
  static std::string column(std::string_view sql) {
    auto s = session();
    s->send(query(sql));
    std::string out;
    for (const auto& [type, body] : messages(s->read_until(kReady))) {
      if (type == 'E') return "error";
      if (type != 'D') continue;
      if (!out.empty()) out += ',';
      for (size_t at = 2, i = 0; at + 4 <= body.size(); ++i) {
        uint32_t len;
        std::memcpy(&len, body.data() + at, 4);
        len = ntohl(len);
        at += 4;
        if (i) out += '|';
        if (len == 0xffffffff) {
          out += "NULL";
        } else {
          out += body.substr(at, len);
          at += len;
        }
      }
    }
    return out;
  }
  static bool still_serves() { return column("SELECT 1") == "1"; }

  static inline TempDir* dir_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline uint16_t pg_ = 0;
};

std::string parse_msg(std::string_view sql, std::string_view oids = be16(0)) {
  return frame('P', cstr("") + cstr(sql) + std::string(oids));
}
std::string bind_msg(std::string_view rest) {
  return frame('B', cstr("") + cstr("") + std::string(rest));
}
// One text-format parameter.
std::string bind_text(std::string_view value) {
  return bind_msg(be16(0) + be16(1) + be32(static_cast<uint32_t>(value.size())) +
                  std::string(value) + be16(0));
}
const std::string kExecute = frame('E', cstr("") + be32(0));
const std::string kSync = frame('S');

TEST_F(PgBadInput, DeepNestingIsRefusedAndTheConnectionGoesOn) {
  const std::string open = repeat("(", kDeep), close = repeat(")", kDeep);
  struct {
    std::string sql;
    std::string want;
  } cases[] = {
      {"SELECT " + open + "1" + close, "E0A000Z"},
      {"SELECT " + open + "1", "E0A000Z"},
      {"SELECT * FROM keep WHERE " + open + "n = 1" + close, "E42601Z"},
      {"SELECT * FROM keep WHERE " + repeat("NOT ", kDeep) + "n = 1", "E42601Z"},
      {"SELECT * FROM pg_class WHERE " + open + "1 = 1" + close, "E0A000Z"},
      {"SELECT n FROM keep WHERE n IN " + repeat("(SELECT n FROM keep WHERE n IN ", kDeep),
       "E42601Z"},
      // Explained, not run: the statement takes the translated path.
      {"EXPLAIN ANALYZE SELECT * FROM keep WHERE " + open + "n = 1" + close, "TDDDCZ"},
      {"UPDATE keep SET n = 0 WHERE " + open + "_id = 'k1'" + close, "E42601Z"},
      {"DELETE FROM keep WHERE " + open + "_id = 'k1'" + close, "E42601Z"},
      {"DELETE FROM keep WHERE " + repeat("NOT ", kDeep) + "_id = 'k1'", "E42601Z"},
      // Nesting inside a string is only text.
      {"INSERT INTO deep (_id, v) VALUES ('d', '" + open + close + "')", "CZ"},
  };
  auto s = session();
  for (const auto& c : cases) {
    EXPECT_EQ(run(*s, query(c.sql)), c.want) << c.sql.substr(0, 60);
    EXPECT_EQ(run(*s, query("SELECT 1")), "TDCZ") << c.sql.substr(0, 60);
  }
  // The same through a parameter: a value is never parsed as SQL.
  EXPECT_EQ(run(*s, parse_msg("UPDATE deep SET v = $1 WHERE _id = 'd'") +
                        bind_text(repeat("((", kDeep) + "'") + kExecute + kSync),
            "12CZ");
  EXPECT_EQ(column("SELECT n FROM keep ORDER BY n"), "1,2,3");
  EXPECT_EQ(column("SELECT v FROM deep"), repeat("((", kDeep) + "'");
}

TEST_F(PgBadInput, InvalidUtf8) {
  auto s = session();
  // Statements: refused or answered, never a dropped connection.
  struct {
    std::string sql;
    std::string want;
  } cases[] = {
      {"SELECT \xff FROM keep", "E0A000Z"},
      {"SELECT n FROM keep WHERE name = '\xff\xfe'", "TCZ"},
      {"SELECT n FROM \"keep\xc0\xaf\"", "E0A000Z"},
      {"INSERT INTO \"bad\xff\" (_id, v) VALUES ('x', 1)", "CZ"},
      {"INSERT INTO utf (_id, \"k\xed\xa0\x80\") VALUES ('u0', 1)", "CZ"},
      {"INSERT INTO utf (_id, v) VALUES ('u1', 'a\xff"
       "b'), ('u2', 'c\xe2\x82')",
       "CZ"},
      {"UPDATE utf SET v = '\xf8\x88\x80\x80\x80' WHERE _id = 'u0'", "CZ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(*s, query(c.sql)), c.want) << c.sql;
  }
  // Parameters, in text and in binary format for a text column.
  EXPECT_EQ(run(*s, parse_msg("INSERT INTO utf (_id, v) VALUES ('u3', $1)") + bind_text("\xc3") +
                        kExecute + kSync),
            "12CZ");
  EXPECT_EQ(run(*s, parse_msg("INSERT INTO utf (_id, v) VALUES ('u4', $1)", be16(1) + be32(25)) +
                        bind_msg(be16(1) + be16(1) + be16(1) + be32(2) + "\xff\xfe" + be16(0)) +
                        kExecute + kSync),
            "12CZ");
  // What was stored is valid UTF-8: each bad sequence became U+FFFD.
  EXPECT_EQ(column("SELECT v FROM utf ORDER BY _id"),
            "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD,a\uFFFDb,c\uFFFD,\uFFFD,\uFFFD\uFFFD");

  // A collection named with a bad byte is stored under the replaced name.
  EXPECT_EQ(column("SELECT relname FROM pg_class WHERE relname LIKE 'bad%'"), "bad\uFFFD");

  // Start-up values: the names are only looked up, never trusted.
  for (const auto& params : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"user", "\xff\xfe"}, {"database", "shop"}, {"application_name", "\xc0"}},
           {{"user", "kelm"}, {"database", "sh\xffop"}},
           {{"user", "kelm"}, {"database", "\xed\xa0\x80"}, {"options", "-c x=\xff"}},
       }) {
    auto t = session(params);
    const std::string got = run(*t, query("SELECT n FROM keep WHERE _id = 'k1'"));
    EXPECT_TRUE(got == "TDCZ" || got == "E3D000Z") << got;
  }
  EXPECT_TRUE(still_serves());
}

// Extended-protocol messages whose fields lie about their sizes, run over the
// real statement routing on a fresh connection each; each ends in an answer
// or an error, and Sync brings the connection back.
TEST_F(PgBadInput, MalformedExtendedMessages) {
  const std::string sel = parse_msg("SELECT n FROM keep WHERE n = $1");
  struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"well-formed", sel + bind_text("2"), "12DCZ"},
      {"more parameters claimed than sent", sel + bind_msg(be16(0) + be16(32767) + be16(0)),
       "1E08P01Z"},
      {"negative parameter count", sel + bind_msg(be16(0) + be16(0xffff) + be16(0)), "1E08P01Z"},
      {"negative length other than -1 is NULL",
       sel + bind_msg(be16(0) + be16(1) + be32(0xfffffffe) + be16(0)), "12CZ"},
      {"value length past the body", sel + bind_msg(be16(0) + be16(1) + be32(0x7fffffff) + "ab"),
       "1E08P01Z"},
      {"format codes claimed, none sent", sel + bind_msg(be16(30000)), "1E08P01Z"},
      {"result formats claimed, none sent",
       sel + bind_msg(be16(0) + be16(1) + be32(1) + "2" + be16(500)), "1E08P01Z"},
      {"unknown parameter format", sel + bind_msg(be16(1) + be16(7) + be16(1) + be32(1) + "2"),
       "1E08P01Z"},
      {"binary int8 of the wrong size",
       parse_msg("SELECT n FROM keep WHERE n = $1", be16(1) + be32(20)) +
           bind_msg(be16(1) + be16(1) + be16(1) + be32(3) + "abc" + be16(0)),
       "1E08P01Z"},
      {"Parse: declared types cut short", parse_msg("SELECT 1", be16(3) + be32(23)), "E08P01Z"},
      {"Parse: negative type count", parse_msg("SELECT n FROM keep", be16(0x8000)), "1E34000Z"},
      {"Parse: no terminators", frame('P', "unnamed"), "1E34000Z"},
      {"Execute: no terminator", frame('E', "xyz"), "E34000Z"},
      {"Describe and Close with empty bodies", frame('D') + frame('C'), "E26000Z"},
      {"Bind of nothing", frame('B'), "E26000Z"},
  };
  for (const auto& c : cases) {
    auto s = session();
    EXPECT_EQ(run(*s, c.bytes + kExecute + kSync), c.want) << c.what;
    EXPECT_EQ(run(*s, query("SELECT 1")), "TDCZ") << c.what;
  }
}

// Messages at the length bounds over a real socket: the largest body is
// buffered whole and handled; one byte more closes the connection unanswered.
TEST_F(PgBadInput, MessageLengthBounds) {
  struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"S"s + be32(4), "Z"},         {"S"s + be32(67'108'864) + std::string(67'108'860, '\0'), "Z"},
      {"S"s + be32(3), ""},          {"S"s + be32(67'108'865), ""},
      {"S"s + be32(0x80000000), ""},
  };
  for (const auto& c : cases) {
    auto s = session();
    s->send(c.bytes);
    const std::string got = c.want.empty() ? summary(s->read_to_end()) : run(*s, "");
    EXPECT_EQ(got, c.want) << c.bytes.size();
  }
  EXPECT_TRUE(still_serves());
}

// Clients that go away half-way: a message cut off before its end writes
// nothing; a result the client stops reading ends only that connection.
TEST_F(PgBadInput, ClientsThatVanish) {
  {
    auto s = session();
    const std::string msg = query("INSERT INTO half (_id, v) VALUES ('h', 1)");
    s->send(msg.substr(0, msg.size() - 5));
  }
  {
    auto s = session();
    s->send(parse_msg("INSERT INTO half (_id, v) VALUES ($1, 1)") + bind_text("h2"));
  }
  std::string many = "INSERT INTO big (_id, pad) VALUES ";
  // 10 MB of rows: more than the socket buffers hold, so the daemon is still
  // writing when the reader goes.
  for (int i = 0; i < 200; ++i) {
    many += (i ? ", ('" : "('") + std::to_string(i) + "', '" + std::string(50'000, 'x') + "')";
  }
  {
    auto s = session();
    EXPECT_EQ(run(*s, query(many)), "CZ");
  }
  for (int i = 0; i < 4; ++i) {
    auto s = session();
    s->send(query("SELECT * FROM big"));
    EXPECT_FALSE(s->read_some(64).empty());
    s->close();
  }
  // One that sends a large query and leaves before reading any answer.
  {
    auto s = session();
    s->send(query("SELECT * FROM big") + query("SELECT * FROM big"));
  }
  EXPECT_TRUE(still_serves());
  EXPECT_EQ(column("SELECT count(*) AS c FROM half"), "0");
  EXPECT_EQ(column("SELECT count(*) AS c FROM big"), "200");
}

// Last: everything written before survives a restart unchanged.
TEST_F(PgBadInput, NothingWasLostOverARestart) {
  const std::string before = column("SELECT _id, n, name FROM keep ORDER BY _id");
  EXPECT_EQ(column("SELECT n FROM keep ORDER BY n"), "1,2,3");
  ASSERT_EQ(daemon_->stop(), 0);
  delete daemon_;
  daemon_ = nullptr;
  start();
  EXPECT_EQ(column("SELECT n FROM keep ORDER BY n"), "1,2,3");
  EXPECT_EQ(column("SELECT count(*) AS c FROM big"), "200");
  EXPECT_EQ(column("SELECT _id, n, name FROM keep ORDER BY _id"), before);
}

}  // namespace
}  // namespace kelm::test

// The extended query protocol over fixed statement answers, bytes in and out.
#include "pgwire/extended.h"

#include <gtest/gtest.h>

#include "pgwire/wire.h"

using namespace kelm;
using namespace kelm::pgwire;
using namespace kelm::pgwire::test;
using namespace std::string_literals;

namespace {

// The list may be shorter than the number of parameters in the SQL; parameters without a declared
// type are reported as 25 by Describe.
std::string parse_msg(std::string_view name, std::string_view sql, std::vector<int32_t> oids = {}) {
  std::string b = cstr(name) + cstr(sql) + be16(static_cast<int16_t>(oids.size()));
  for (int32_t o : oids) b += be32(o);
  return frame('P', b);
}

// The argument order here is for convenience and differs from the wire: parameter formats go
// first, then the values, then the result formats. The format lists may be empty, which means
// text.
std::string bind_msg(std::string_view portal, std::string_view stmt,
                     std::vector<std::optional<std::string>> values = {},
                     std::vector<int16_t> result_formats = {},
                     std::vector<int16_t> param_formats = {}) {
  std::string b = cstr(portal) + cstr(stmt) + be16(static_cast<int16_t>(param_formats.size()));
  for (int16_t f : param_formats) b += be16(f);
  b += be16(static_cast<int16_t>(values.size()));
  // NULL is a length of -1 with no bytes after it, which keeps it apart from an empty string with
  // length 0.
  for (const auto& v : values) b += v ? be32(static_cast<int32_t>(v->size())) + *v : be32(-1);
  b += be16(static_cast<int16_t>(result_formats.size()));
  for (int16_t f : result_formats) b += be16(f);
  return frame('B', b);
}

std::string describe(char kind, std::string_view name) {
  return frame('D', std::string(1, kind) + cstr(name));
}
// A maximum of 0 means no row limit.
std::string execute(std::string_view portal, int32_t max = 0) {
  return frame('E', cstr(portal) + be32(max));
}
std::string close_msg(char kind, std::string_view name) {
  return frame('C', std::string(1, kind) + cstr(name));
}
const std::string kSync = frame('S');

// Each test gets its own session, but within a test statements, portals and the skipping state
// carry over from one send to the next.
class Extended : public ::testing::Test {
 protected:
  Connection s = ready_session();
  std::string send(std::string_view bytes) {
    s.feed(bytes);
    std::string out = s.pending();
    s.pending().clear();
    return out;
  }
};

// The message length is 4 for itself, 2 for the column count, 4 for the cell length and then the
// digits, so the row for 1 has length 11.
std::string int_row(int64_t n) {
  std::string t = std::to_string(n);
  return "D"s + be32(static_cast<int32_t>(4 + 2 + 4 + t.size())) + be16(1) +
         be32(static_cast<int32_t>(t.size())) + t;
}

}  // namespace

// Answers come in message order, with one ReadyForQuery for the single Sync. The second statement
// has no row description because no Describe was sent for it.
TEST_F(Extended, PipelinedWithoutSync) {
  std::string out = send(parse_msg("", "one") + bind_msg("", "") + describe('P', "") + execute("") +
                         parse_msg("s", "rows:2") + bind_msg("p", "s") + execute("p") + kSync);
  Col a{"a", "a"};
  std::string want = parse_complete() + bind_complete() +
                     row_description_fmt(std::span(&a, 1), std::vector{kOidInt8}, {}) + int_row(1) +
                     command_complete("SELECT 1") + parse_complete() + bind_complete() +
                     int_row(0) + int_row(1) + command_complete("SELECT 2") + ready('I');
  EXPECT_EQ(out, want);
}

TEST_F(Extended, ErrorMidPipelineSkipsUntilSync) {
  // The counter is global and shared between tests, so it has to be reset before it is compared.
  g_fake_runs = 0;
  std::string out = send(parse_msg("", "bad") + bind_msg("", "") + execute("") +
                         parse_msg("", "one") + bind_msg("", "") + execute("") + kSync +
                         parse_msg("", "one") + bind_msg("", "") + execute("") + kSync);
  EXPECT_EQ(types_of(out), "12EZ12DCZ");
  // The failing statement and the one after the first Sync ran. The statement between the error
  // and that Sync was skipped, not just left unanswered.
  EXPECT_EQ(g_fake_runs, 2);
  // A refused Parse keeps the earlier statement of that name.
  out = send(parse_msg("k", "one") + parse_msg("k", "refuse me") + bind_msg("p", "k") + kSync +
             bind_msg("p", "k") + execute("p") + kSync);
  EXPECT_EQ(types_of(out), "1EZ2DCZ");
  EXPECT_NE(out.find(err_msg("0A000", "refused: refuse me").bytes), std::string::npos);
}

// The portal keeps its position between Executes: five rows go out as 2, 2 and 1. The final tag
// counts the rows of the whole portal, not of the last chunk, and a finished portal repeats the
// tag without rows.
TEST_F(Extended, ExecuteInChunks) {
  send(parse_msg("", "rows:5") + bind_msg("", ""));
  EXPECT_EQ(send(execute("", 2)), int_row(0) + int_row(1) + portal_suspended());
  EXPECT_EQ(send(execute("", 2)), int_row(2) + int_row(3) + portal_suspended());
  EXPECT_EQ(send(execute("", 2)), int_row(4) + command_complete("SELECT 5"));
  EXPECT_EQ(send(execute("", 2)), command_complete("SELECT 5"));
  send(bind_msg("one", ""));
  std::string out;
  for (int i = 0; i < 6; ++i) out += send(execute("one", 1));
  // With one row at a time the fifth Execute ends in C instead of a suspension, because no row is
  // left after it. The sixth gets only the tag.
  EXPECT_EQ(types_of(out), "DsDsDsDsDCC");
}

// Describe and both Executes share one run, so an insert is not repeated by asking for its shape
// or fetching again. A new Bind of the same statement is what starts another run.
TEST_F(Extended, StatementRunsOncePerBind) {
  g_fake_runs = 0;
  send(parse_msg("", "ins") + bind_msg("", "") + describe('P', "") + execute("") + execute(""));
  EXPECT_EQ(g_fake_runs, 1);
  send(bind_msg("", "") + execute(""));
  EXPECT_EQ(g_fake_runs, 2);
}

// Describing a statement gives its parameters (t) and then its columns (T), or n when it returns
// no rows. Describing a portal leaves out the t, since its parameters are already bound.
TEST_F(Extended, DescribeStatementAndPortal) {
  std::string out = send(parse_msg("s", "echo $1 $2", {23}) + describe('S', "s") +
                         parse_msg("n", "ins") + describe('S', "n") + frame('D') + kSync);
  std::string want_params = parameter_description(std::vector<int32_t>{23, 25});
  // The five bytes skipped are the ParseComplete message, one type byte and four of length.
  EXPECT_EQ(out.substr(5, want_params.size()), want_params);
  // Empty Describe body: the unnamed statement, which does not exist.
  EXPECT_EQ(types_of(out), "1tT1tnEZ");
  EXPECT_NE(out.find(err_msg("26000", "prepared statement \"\" does not exist").bytes),
            std::string::npos);

  out = send(bind_msg("p", "n") + describe('P', "p") + describe('P', "nope") + kSync);
  EXPECT_EQ(types_of(out), "2nEZ");
  EXPECT_NE(out.find(err_msg("34000", "portal \"nope\" does not exist").bytes), std::string::npos);
}

TEST_F(Extended, BindFailuresAndReplacement) {
  send(parse_msg("s", "echo $1") + bind_msg("p", "s", {"first"}));
  // A failing Bind leaves the portal of that name as it was.
  std::string out = send(bind_msg("p", "s") + kSync + execute("p") + kSync);
  // The failed Bind gives E, and after the Sync the old portal still runs with its first value. It
  // also shows that a portal outlives a Sync.
  EXPECT_EQ(types_of(out), "EZDCZ");
  EXPECT_NE(out.find(err_msg("08P01",
                             "bind message supplies 0 parameter(s) but the statement "
                             "uses $1")
                         .bytes),
            std::string::npos);
  EXPECT_NE(out.find("'first'"), std::string::npos);
  // A successful Bind replaces the portal of the same name without a Close in between.
  out = send(bind_msg("p", "s", {"second"}) + execute("p") + bind_msg("p", "missing") + kSync);
  EXPECT_NE(out.find("'second'"), std::string::npos);
  EXPECT_NE(out.find(err_msg("26000", "prepared statement \"missing\" does not exist").bytes),
            std::string::npos);
}

// Closing something twice, closing an unknown name and an empty Close body are each answered with
// 3, not an error. Closing the statement does not take its portal along: p still gives D and C,
// and fails only once it is closed itself.
TEST_F(Extended, CloseAlwaysAnswers) {
  std::string out = send(parse_msg("s", "one") + bind_msg("p", "s") + close_msg('S', "s") +
                         close_msg('S', "s") + close_msg('P', "zz") + frame('C') + execute("p") +
                         close_msg('P', "p") + execute("p") + kSync);
  EXPECT_EQ(types_of(out), "123333DC3EZ");
}

// The simple query answers normally, but it removes the unnamed portal bound before it, so the
// later Execute finds nothing.
TEST_F(Extended, QueryDropsTheUnnamedPortal) {
  std::string out =
      send(parse_msg("", "one") + bind_msg("", "") + query("one") + execute("") + kSync);
  EXPECT_EQ(types_of(out), "12TDCZEZ");
  EXPECT_NE(out.find(err_msg("34000", "portal \"\" does not exist").bytes), std::string::npos);
}

TEST_F(Extended, BinaryResults) {
  // The statement's shape says int8; a row of 1.5 cannot go out as int8.
  send(parse_msg("w", "wide") + bind_msg("p", "w", {}, {1}));
  // No DataRow comes before the error, though the text run below shows a first row with nothing in
  // z that could fail. The portal stays, and a second Execute reports the same error.
  std::string out = send(execute("p") + kSync + execute("p"));
  std::string err = err_msg("22P03", "column \"z\": not an integer").bytes;
  EXPECT_EQ(out, err + ready('I') + err);
  // The last Execute failed with no Sync behind it, so without this one the messages below would
  // be skipped.
  send(kSync);
  // Text results keep the statement's columns too: z then a, b left out.
  out = send(bind_msg("t", "w") + describe('P', "t") + execute("t"));
  Col cols[] = {{"z", "z"}, {"a", "a"}};
  // A missing field is sent as NULL, so each row has one cell of length -1. The row lengths are 15
  // for the one-digit value and 17 for 1.5.
  std::string want =
      bind_complete() + row_description_fmt(cols, std::vector<int32_t>{701, 20}, {}) + "D"s +
      be32(4 + 2 + 4 + 4 + 1) + be16(2) + be32(-1) + be32(1) + "1" + "D"s +
      be32(4 + 2 + 4 + 3 + 4) + be16(2) + be32(3) + "1.5" + be32(-1) + command_complete("SELECT 2");
  EXPECT_EQ(out, want);
  // Mixed formats per column: z text, a binary.
  out =
      send(parse_msg("o", "one") + bind_msg("q", "o", {}, {1}) + describe('P', "q") + execute("q"));
  Col a{"a", "a"};
  // The format code 1 shows up in the description as well as in the cell, where 1 is eight
  // big-endian bytes and the message length is 18.
  EXPECT_EQ(out, parse_complete() + bind_complete() +
                     row_description_fmt(std::span(&a, 1), std::vector{kOidInt8},
                                         std::vector<int16_t>{1}) +
                     "D"s + be32(4 + 2 + 4 + 8) + be16(1) + be32(8) + "\0\0\0\0\0\0\0\x01"s +
                     command_complete("SELECT 1"));
}

// A type count of 3 followed by only two types is an error. Leaving the count out altogether is
// accepted as no declared types, so the second Parse succeeds and can be described.
TEST_F(Extended, MalformedParse) {
  std::string out = send(frame('P', cstr("s") + cstr("one") + be16(3) + be32(23) + be32(25)) +
                         kSync + frame('P', cstr("s") + cstr("one")) + describe('S', "s"));
  EXPECT_EQ(out.substr(0, err_msg("08P01", "malformed Parse message").bytes.size()),
            err_msg("08P01", "malformed Parse message").bytes);
  EXPECT_EQ(types_of(out), "EZ1tT");
}

// ReadyForQuery says 'T' from BEGIN to its end, over both protocols, and a
// failed statement leaves the block open.
TEST(TransactionStatus, FollowsTheBlock) {
  // This test uses the default statement hooks instead of the fake ones, so the start-up steps are
  // done by hand and their greeting is thrown away.
  ConnectionConfig c;
  c.ops = &default_statement_ops();
  Connection s(c);
  s.feed(startup_params({{"user", "u"}}));
  s.resolved(nullptr, std::nullopt);
  s.pending().clear();
  // The status is the last byte of ReadyForQuery, which ends the reply. An empty reply gives a
  // question mark, which matches no expected status.
  auto status_after = [&](std::string_view bytes) {
    s.feed(bytes);
    std::string out = s.pending();
    s.pending().clear();
    return out.empty() ? '?' : out.back();
  };
  // The steps run on one connection, so their order matters and each status depends on the ones
  // before. "begin; end" opens and closes the block within one message and reports I, and a COMMIT
  // outside a block also leaves I.
  struct Step {
    std::string sql;
    char status;
  } steps[] = {
      {"SELECT 1", 'I'}, {"BEGIN", 'T'},      {"SELECT 1", 'T'},
      {"VACUUM", 'T'},   {"COMMIT", 'I'},     {"START TRANSACTION", 'T'},
      {"ROLLBACK", 'I'}, {"begin; end", 'I'}, {"BEGIN", 'T'},
      {"ABORT", 'I'},    {"COMMIT", 'I'},
  };
  for (const auto& st : steps) EXPECT_EQ(status_after(query(st.sql)), st.status) << st.sql;
  // Over the extended protocol the Sync brings the status, so BEGIN has to take effect at Execute
  // for T to appear here.
  EXPECT_EQ(status_after(parse_msg("", "BEGIN") + bind_msg("", "") + execute("") + kSync), 'T');
  EXPECT_EQ(status_after(parse_msg("", "END") + bind_msg("", "") + execute("") + kSync), 'I');
}

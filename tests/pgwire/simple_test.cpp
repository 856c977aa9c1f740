// The simple query protocol over fixed statement answers.
#include "pgwire/simple.h"

#include <gtest/gtest.h>

#include "pgwire/wire.h"

using namespace kelm::pgwire;
using namespace kelm::pgwire::test;
using namespace std::string_literals;

namespace {

std::string run(std::string_view sql) {
  Connection s = ready_session();
  s.feed(query(sql));
  return s.pending();
}

}  // namespace

TEST(SimpleQuery, Splitting) {
  struct Case {
    std::string sql;
    std::vector<std::string_view> want;
  } cases[] = {
      {"SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
      {"SELECT 'a;b'", {"SELECT 'a;b'"}},
      {"SELECT 'it''s'; SELECT 2;", {"SELECT 'it''s'", " SELECT 2"}},
      {";;  ;", {}},
      {"a \"x;y\"", {"a \"x", "y\""}},
      {"\u00a0;b", {"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_statements(c.sql), c.want) << c.sql;
}

TEST(SimpleQuery, SeveralStatementsAnsweredInOrder) {
  std::string out = run("one; rows:2");
  EXPECT_EQ(types_of(out), "TDCTDDCZ");
  std::string first = row_description_fmt(std::vector<Col>{{"a", "a"}}, std::vector{kOidInt8}, {}) +
                      "D\0\0\0\x0b\0\x01\0\0\0\x01"
                      "1"s +
                      command_complete("SELECT 1");
  EXPECT_EQ(out.substr(0, first.size()), first);
  EXPECT_NE(out.find(command_complete("SELECT 2")), std::string::npos);
}

TEST(SimpleQuery, EmptyQueries) {
  EXPECT_EQ(run(";;  ;"), "I\0\0\0\x04"s + ready('I'));
  EXPECT_EQ(run(""), "I\0\0\0\x04"s + ready('I'));
}

TEST(SimpleQuery, ErrorStopsTheBatch) {
  g_fake_runs = 0;
  std::string out = run("one; bad; one");
  EXPECT_EQ(types_of(out), "TDCEZ");
  EXPECT_EQ(g_fake_runs, 2);
  EXPECT_NE(out.find(err_msg("42601", "bad statement").bytes), std::string::npos);
}

TEST(SimpleQuery, CommandWithoutRowsSendsOnlyItsTag) {
  EXPECT_EQ(run("ins"), command_complete("INSERT 0 1") + ready('I'));
  EXPECT_EQ(run("BEGIN"), command_complete("BEGIN") + ready('I'));
}

TEST(SimpleQuery, TrailingNulsAndInvalidUtf8InTheText) {
  // The body's own NUL and any further ones are dropped; bad bytes become U+FFFD.
  Connection s = ready_session();
  s.feed(frame('Q', "echo x\xff\0\0"s));
  std::string out = s.pending();
  EXPECT_NE(out.find("x\uFFFD"), std::string::npos);
  EXPECT_EQ(types_of(out), "TDCZ");
}

TEST(SimpleQuery, NoticesGoBeforeTheirStatementsAnswer) {
  EXPECT_EQ(run("warn; ins"), notice_msg("NOTICE", "01000", "careful") + command_complete("warn") +
                                  command_complete("INSERT 0 1") + ready('I'));
}

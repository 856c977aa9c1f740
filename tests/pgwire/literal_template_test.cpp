/*
 * Checks that a template built from one SELECT text can be moved to other texts that differ only
 * in their quoted literals, and then holds the classification that classify() would give them. The
 * tests build it with LiteralTemplate::make, move it with apply() and read it through
 * classified(), whose result reflects the last text accepted. The last test goes one layer up: it
 * sends statements through one Session and watches the template and the refusal flag kept there.
 */
#include "pgwire/literal_template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "engine/db.h"
#include "pgwire/classify.h"
#include "pgwire/route.h"

namespace kelm::pgwire {
namespace {

// `pattern` with each "@" replaced by the next value.
std::string fill(std::string_view pattern, const std::vector<std::string>& values) {
  std::string out;
  size_t k = 0;
  for (char c : pattern) {
    if (c == '@') {
      // at() throws when the pattern has more marks than there are values, so a short list stops
      // the test instead of reading past the end.
      out += values.at(k++);
    } else {
      out += c;
    }
  }
  return out;
}

// Needs a statement that is present and a Select; std::get throws on another kind. The reference
// points into c, so the result of a temporary classify() may be used only within the same full
// expression, as the EXPECT_EQ calls here do.
const std::string& kelmql_of(const Classified& c) {
  return std::get<Stmt::Select>(c.stmt->v).kelmql;
}

// Taken from one text, a template reads every other text of its statement
// exactly as that text's own translation does, values that look like
// keywords, numbers or the template's markers included.
TEST(LiteralTemplate, ReadsEachTextAsItsOwnTranslationDoes) {
  const std::vector<std::string_view> patterns = {
      "SELECT name, qty FROM items WHERE _id = '@'",
      "SELECT * FROM items WHERE a = '@' AND b != '@' ORDER BY a LIMIT 5",
      "SELECT \"name\" FROM items WHERE \"_id\" = '@'",
      "SELECT a FROM items WHERE b > '@' OR (c = '@' AND d <> '@')",
      "select count(*) from items where kind = '@'",
      "SELECT a FROM items x WHERE x.b = '@'",
  };
  const std::vector<std::string> values = {
      "7",   "1000", "-3",   "abc-def", "NULL", "TRUE",       "JOIN",   "DISTINCT",
      "AND", "OR",   "FROM", "LIMIT",   "0x1F", "kelmslot0x", "a_b_c_", "Z"};
  for (std::string_view pattern : patterns) {
    SCOPED_TRACE(pattern);
    const size_t n = std::count(pattern.begin(), pattern.end(), '@');
    auto text = [&](size_t round) {
      std::vector<std::string> v;
      // Steps of 3 keep the literals of one text different from each other. With 16 values, a
      // two-mark pattern takes "7" and "abc-def" in round 0, and in round 15 "Z" and, as 18 % 16
      // is 2, "-3".
      for (size_t k = 0; k < n; ++k) v.push_back(values[(round + 3 * k) % values.size()]);
      return fill(pattern, v);
    };
    const std::string first = text(0);
    std::unique_ptr<LiteralTemplate> t = LiteralTemplate::make(first, classify(first));
    ASSERT_NE(t, nullptr);
    // A new template already answers for the text it was made from, before the first apply().
    EXPECT_EQ(kelmql_of(*t->classified()), kelmql_of(classify(first)));
    // Round 0 made the template, so the loop starts at 1. The same object moves through the
    // remaining 15 texts, so a value left over from an earlier round would show up as a difference
    // from the fresh classification.
    for (size_t round = 1; round < values.size(); ++round) {
      const std::string sql = text(round);
      SCOPED_TRACE(sql);
      ASSERT_TRUE(t->apply(sql));
      const Classified own = classify(sql);
      const Classified& got = *t->classified();
      EXPECT_EQ(got.path, own.path);
      EXPECT_EQ(kelmql_of(got), kelmql_of(own));
      EXPECT_EQ(is_quick(got), is_quick(own));
    }
  }
}

// Statements whose literals are more than compared values, and texts whose
// literals are not plain, are translated as they come.
TEST(LiteralTemplate, TakesOnlyPlainComparedLiterals) {
  // Each text has a trait that makes make() return null, such as a blank in the value, a cast, a
  // trailing comment, an empty value or no quoted literal. The word kelmslot0x is accepted as an
  // applied value in the test above, but not as a column name here.
  const std::vector<std::string_view> unfit = {
      "SELECT a FROM items WHERE a LIKE 'x'",
      "SELECT a FROM items WHERE a IN ('x', 'y')",
      "SELECT a FROM items WHERE a BETWEEN '1' AND '5'",
      "SELECT a FROM items AS OF SYSTEM TIME '5' WHERE b = 'x'",
      "SELECT a FROM items WHERE a = 'item 7'",
      "SELECT a FROM items WHERE a = 'x'::text",
      "SELECT a FROM items WHERE a = 'x' -- note",
      "SELECT a FROM items WHERE a = 'pg_x'",
      "SELECT a FROM items WHERE a = ''",
      "SELECT a FROM items WHERE kelmslot0x = 'x'",
      "SELECT a FROM items WHERE a = 1",
      "DELETE FROM items WHERE _id = 'x'",
  };
  for (std::string_view sql : unfit) {
    EXPECT_EQ(LiteralTemplate::make(sql, classify(sql)), nullptr) << sql;
  }

  const std::string first = "SELECT a FROM items WHERE _id = '7'";
  std::unique_ptr<LiteralTemplate> t = LiteralTemplate::make(first, classify(first));
  ASSERT_NE(t, nullptr);
  for (std::string_view other : {
           "SELECT a FROM items WHERE _id = '7 '",
           "SELECT a FROM items WHERE _id = 'a''b'",
           "SELECT a FROM items WHERE _id = '7' OR 1 = 1",
           "SELECT a FROM items WHERE _idx = '7'",
           "SELECT a FROM items WHERE _id = 'pg_x'",
           "SELECT a FROM items WHERE _id = ''",
           "SELECT a FROM items WHERE _id = '7",
       }) {
    EXPECT_FALSE(t->apply(other)) << other;
    // A refused apply() leaves the template on its earlier text, so it still reads _id = '7' and
    // remains usable after a text that does not fit.
    EXPECT_EQ(kelmql_of(*t->classified()), kelmql_of(classify(first))) << other;
  }
  EXPECT_TRUE(same_but_plain_literals(first, "SELECT a FROM items WHERE _id = 'x-1'"));
  EXPECT_FALSE(same_but_plain_literals(first, "SELECT b FROM items WHERE _id = '7'"));
  // Equal texts are not enough: without a quoted literal there is nothing to vary, and the answer
  // is false.
  EXPECT_FALSE(same_but_plain_literals("SELECT 1", "SELECT 1"));
}

// A session that reads by id again and again takes each text through the
// template from its second one on, and every read answers its own row; a
// statement unfit for one is tried once and keeps answering right.
TEST(LiteralTemplate, SessionReadsAnswerTheirOwnRows) {
  std::shared_ptr<db::Db> db = db::Db::in_memory();
  Session session;
  auto run = [&](std::string_view sql) {
    StmtResult r = execute_stmt(sql, "main", db, false, session);
    EXPECT_TRUE(std::holds_alternative<Executed>(r)) << sql;
    // Falls back to an empty Executed, so a failed statement is reported by the check above and
    // does not also throw from std::get.
    return std::holds_alternative<Executed>(r) ? std::get<Executed>(std::move(r)) : Executed{};
  };
  run("INSERT INTO users (_id, name) VALUES ('u1', 'Ann'), ('u2', 'Bob'), ('u3', 'Cy')");
  // An empty name stands for an id without a row. Going back to u2 and u1 after that miss would
  // expose a template stuck on an older id.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"u1", "Ann"}, {"u2", "Bob"}, {"u3", "Cy"}, {"u9", ""}, {"u2", "Bob"}, {"u1", "Ann"}};
  for (size_t i = 0; i < reads.size(); ++i) {
    const auto& [id, name] = reads[i];
    const std::string sql = fmt::format("SELECT name FROM users WHERE _id = '{}'", id);
    SCOPED_TRACE(sql);
    EXPECT_EQ(is_quick_statement(sql, session), true);
    Executed e = run(sql);
    if (name.empty()) {
      EXPECT_TRUE(e.rows.empty() && e.nodes.empty());
    } else {
      ASSERT_EQ(e.rows.size(), 1u);
      EXPECT_EQ(boost::json::serialize(e.rows[0].as_object().at("name")), "\"" + name + "\"");
    }
    // The first read has only its own classification; the template appears while the second text
    // is handled, so i = 0 expects null and i = 1 to 5 expect it set.
    EXPECT_EQ(session.literal_template != nullptr, i >= 1);
  }
  // The texts differ only in their IN lists, so a literal carried over from the text before would
  // give a wrong row count.
  const std::vector<std::pair<std::string_view, size_t>> unfit = {
      {"SELECT name FROM users WHERE name IN ('Ann', 'Bob')", 2},
      {"SELECT name FROM users WHERE name IN ('Cy', 'Dan')", 1},
      {"SELECT name FROM users WHERE name IN ('Eve', 'Fay')", 0}};
  for (const auto& [sql, rows] : unfit) EXPECT_EQ(run(sql).rows.size(), rows) << sql;
  EXPECT_TRUE(session.no_literal_template);
}

}  // namespace
}  // namespace kelm::pgwire

#include "pgwire/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::pgwire {
namespace {

TEST(Normalise, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  SELECT   a\n\tFROM t  ", "SELECT a FROM t"},
      {"SELECT a -- note\nFROM t", "SELECT a FROM t"},
      {"SELECT a /* x */FROM t", "SELECT a FROM t"},
      {"SELECT a/**/FROM t", "SELECT a FROM t"},
      {"SELECT a /* unterminated", "SELECT a"},
      {"SELECT 1 -- trailing", "SELECT 1"},
      {"SELECT a-b, c/d FROM t", "SELECT a-b, c/d FROM t"},
      // Literals and quoted identifiers keep every byte: blanks, line feeds,
      // comment markers.
      {"SELECT * FROM t WHERE a = 'x  y'", "SELECT * FROM t WHERE a = 'x  y'"},
      {"INSERT INTO c (a) VALUES ('a\nb')", "INSERT INTO c (a) VALUES ('a\nb')"},
      {"SELECT '--', '/*' FROM t", "SELECT '--', '/*' FROM t"},
      {"SELECT 'it''s  x' FROM t", "SELECT 'it''s  x' FROM t"},
      {"SELECT \"a  -- b\" FROM t", "SELECT \"a  -- b\" FROM t"},
      {"SELECT \"it's\"  FROM t", "SELECT \"it's\" FROM t"},
      {"SELECT 'open  ", "SELECT 'open  "},
      {"a\u00a0\u3000b", "a b"},
      {"-- only a comment", ""},
      {"", ""},
      // Invalid UTF-8 passes through byte for byte.
      {"SELECT \xff\xfe  x", "SELECT \xff\xfe x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise(c.in), c.out) << c.in;
}

TEST(StripPrefixCi, Table) {
  EXPECT_EQ(strip_prefix_ci("select  a", "SELECT"), "a");
  EXPECT_EQ(strip_prefix_ci("SELECTx", "SELECT"), "x");
  EXPECT_EQ(strip_prefix_ci("SELECT", "SELECT"), "");
  EXPECT_EQ(strip_prefix_ci("SELEC", "SELECT"), std::nullopt);
  EXPECT_EQ(strip_prefix_ci("insert", "UPDATE"), std::nullopt);
}

TEST(FindKw, Table) {
  struct Case {
    std::string text, kw;
    std::optional<size_t> pos;
  } cases[] = {
      {"INSERT INTO t (a) VALUES (1) returning *", "RETURNING", 29},
      {"INSERT INTO t (a) VALUES ('returning')", "RETURNING", std::nullopt},
      {"INSERT INTO t (\"returning\") VALUES (1)", "RETURNING", std::nullopt},
      {"INSERT INTO t (a) VALUES (1, returning)", "RETURNING", std::nullopt},
      {"UPDATE t SET returning_x = 1", "RETURNING", std::nullopt},
      {"SELECT a FROM t", "FROM", 9},
      {"SELECT from_x, xfrom FROM t", "FROM", 21},
      {"SELECT a) FROM t", "FROM", std::nullopt},  // depth below zero
      {"SELECT a) FROM t ( FROM", "FROM", 19},
      {"SELECT * FROM t ORDER BY a", "ORDER BY", 16},
      {"SELECT * FROM t ORDER  BY a", "ORDER BY", std::nullopt},
      {"SELECT 'it''s' FROM t", "FROM", 15},
      // Every byte of a multi-byte character is a word byte.
      {"SELECT a\xc3\xa9"
       "from FROM t",
       "FROM", 15},
      {"SELECT \xc3\xa9"
       "from",
       "FROM", std::nullopt},
      {"SELECT fromé", "FROM", std::nullopt},
      // Positions are byte positions of the text as given: a literal whose
      // upper case is longer does not move them.
      {"UPDATE t SET a = 'straße' WHERE b = 1", "WHERE", 27},
      {"", "FROM", std::nullopt},
      {"FRO", "FROM", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_kw(c.text, c.kw), c.pos) << c.text;
}

TEST(SplitTableAlias, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> alias;
    std::string rest;
  } cases[] = {
      {" u WHERE u.b = 1", "u", "WHERE u.b = 1"},
      {"AS u WHERE x", "u", "WHERE x"},
      {"as \"U\"", "U", ""},
      {"AS OF SYSTEM TIME 4", std::nullopt, "AS OF SYSTEM TIME 4"},
      {"AS", std::nullopt, "AS"},
      {"where a = 1", std::nullopt, "where a = 1"},
      {"RETURNING *", std::nullopt, "RETURNING *"},
      {"Intersect x", std::nullopt, "Intersect x"},
      {"\xc3\xa9t\xc3\xa9 x", "\xc3\xa9t\xc3\xa9", "x"},
      {"_x", "_x", ""},
      {"1abc", std::nullopt, "1abc"},
      {",x", std::nullopt, ",x"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const AliasSplit s = split_table_alias(c.in);
    EXPECT_EQ(s.alias, c.alias) << c.in;
    EXPECT_EQ(s.rest, c.rest) << c.in;
  }
}

TEST(StripColumnQualifiers, Table) {
  struct Case {
    std::string in, coll;
    std::optional<std::string> alias;
    std::string out;
  } cases[] = {
      {"WHERE u.b = 1", "t", "u", "WHERE b = 1"},
      {"WHERE T.b = 1", "public.t", std::nullopt, "WHERE b = 1"},
      {"WHERE t.b = 1", "public.t", std::nullopt, "WHERE b = 1"},
      {"WHERE pg_catalog.lower(a) = 'x'", "t", std::nullopt, "WHERE pg_catalog.lower(a) = 'x'"},
      {"WHERE pg_catalog.lower (a) = 1", "t", std::nullopt, "WHERE pg_catalog.lower (a) = 1"},
      {"WHERE a = 1.5 AND b = 1e5", "t", std::nullopt, "WHERE a = 1.5 AND b = 1e5"},
      {"WHERE a = 'x.y' AND \"q.r\" = 1", "t", std::nullopt, "WHERE a = 'x.y' AND \"q.r\" = 1"},
      {"WHERE a = 'it''s x.y'", "t", std::nullopt, "WHERE a = 'it''s x.y'"},
      {"SELECT t.*", "t", std::nullopt, "SELECT t.*"},
      // Either part may be double-quoted; the column keeps its quotes.
      {"WHERE \"t\".\"b\" = 1 AND t.\"c\" = 2", "t", std::nullopt, "WHERE \"b\" = 1 AND \"c\" = 2"},
      {"WHERE \"u\".b = 1", "t", "u", "WHERE b = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_column_qualifiers(c.in, c.coll, c.alias), c.out);
}

TEST(StripColumnQualifiers, OtherQualifierRefused) {
  try {
    strip_column_qualifiers("WHERE x.b = 1", "t", std::string("u"));
    FAIL();
  } catch (const Refused& e) {
    EXPECT_STREQ(e.what(),
                 "no table or alias named \"x\" in this query — this statement reads \"t\" "
                 "(aliased \"u\"), and a qualifier naming anything else would have to be answered "
                 "from a relation that is not in its FROM clause");
  }
  EXPECT_THROW(strip_column_qualifiers("WHERE y.a = 1", "t", std::nullopt), Refused);
  EXPECT_THROW(strip_column_qualifiers("WHERE \"y\".\"a\" = 1", "t", std::nullopt), Refused);
  // Three parts read as qualifier and column: "s" names nothing here.
  EXPECT_THROW(strip_column_qualifiers("WHERE s.t.x = 1", "t", std::nullopt), Refused);
}

TEST(SqlLiteralsToKelmql, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"WHERE name = 'O''Brien' AND tag <> 'x'", "WHERE name = \"O'Brien\" AND tag != \"x\""},
      {"WHERE a = 'back\\slash'", "WHERE a = \"back\\\\slash\""},
      {"WHERE a = 'say \"hi\"'", "WHERE a = \"say \\\"hi\\\"\""},
      {"WHERE a = 'open", "WHERE a = \"open\""},
      {"WHERE a < 3 AND b <> 4", "WHERE a < 3 AND b != 4"},
      {"WHERE a = '<>'", "WHERE a = \"<>\""},
      {"WHERE a = ''", "WHERE a = \"\""},
      // A double-quoted identifier is the field it names, never a string;
      // double quotes inside a literal are the literal's.
      {"WHERE \"age\" > 1 ORDER BY \"name\" ASC", "WHERE age > 1 ORDER BY name ASC"},
      {"WHERE \"_id\"='u1'", "WHERE _id=\"u1\""},
      {"WHERE a = '\"b\"' AND \"c\" = 'it''s \"d\"'",
       "WHERE a = \"\\\"b\\\"\" AND c = \"it's \\\"d\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_literals_to_kelmql(c.in), c.out) << c.in;
  // A quoted name that is no single query-language word is refused.
  for (std::string in : {"WHERE \"it's\" = 1", "WHERE \"a b\" = 1", "WHERE \"a\"\"b\" = 1",
                         "WHERE \"\" = 1", "WHERE \"open = 1"}) {
    EXPECT_THROW(sql_literals_to_kelmql(in), Refused) << in;
  }
}

TEST(SplitTop, Table) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_top("a, b ,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_top("a,"), (V{"a"}));
  EXPECT_EQ(split_top("a,,b"), (V{"a", "", "b"}));
  EXPECT_EQ(split_top("   "), V{});
  EXPECT_EQ(split_top(""), V{});
  EXPECT_EQ(split_top("f(a, b), 'x,y', 'it''s, z'"), (V{"f(a, b)", "'x,y'", "'it''s, z'"}));
  EXPECT_EQ(split_top("\"a,b\""), (V{"\"a", "b\""}));  // double quotes are not special
  EXPECT_EQ(split_top_level("\"a,b\", c,"), (V{"\"a,b\"", " c", ""}));
  EXPECT_EQ(split_top_level(""), (V{""}));
}

TEST(KelmqlWord, Table) {
  EXPECT_TRUE(is_kelmql_word("users"));
  EXPECT_TRUE(is_kelmql_word("information_schema.tables"));
  EXPECT_TRUE(is_kelmql_word("_x9"));
  EXPECT_TRUE(is_kelmql_word("\xc3\xa9t\xc3\xa9"));
  EXPECT_TRUE(is_kelmql_word("limit"));  // a keyword still reads back as a name
  for (std::string bad : {"", "a b", "a\"b", "1a", "a$b", "t WHERE x", "a(", "a\\", "-a"})
    EXPECT_FALSE(is_kelmql_word(bad)) << bad;
}

TEST(ParseU64, Table) {
  EXPECT_EQ(parse_u64("42"), 42u);
  EXPECT_EQ(parse_u64("+7"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  for (std::string bad : {"", "+", "-1", "1.0", "++1", " 1"})
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace kelm::pgwire

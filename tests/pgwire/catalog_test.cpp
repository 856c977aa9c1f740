/*
 * Checks the Postgres-style catalog that clients query to discover tables, columns and types. A
 * relation name is first reduced to a bare form, then tested for being a catalog relation, and
 * rows() builds its rows as JSON objects. The plain tests pass a null database and so pin down the
 * fixed rows. The fixture tests fill an in-memory database and compare several relations built
 * from the same collections, with columns_of() as the common source for column counts and types.
 */
#include "pgwire/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"

namespace kelm::pgcatalog {
namespace {

json::value parse(std::string_view text) {
  return json::parse(text);
}

// The values come back as JSON text, so a string keeps its quotes and a number does not. That is
// why expected names are written "\"bool\"" while expected oids are plain "2200".
std::vector<std::string> column(const std::vector<json::value>& rows, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(json::to_string(r.at(key)));
  return out;
}

using V = std::vector<std::string>;

// The text after the last dot is kept, unless the part just before it is exactly
// information_schema, in which case both parts stay. So mydb.information_schema.tables loses only
// mydb, while information_schema.x.tables becomes tables because x stands in between. Matching is
// case-sensitive, letters are never folded, and a trailing dot leaves an empty name.
TEST(CatalogName, Normalises) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pg_catalog.pg_class", "pg_class"},
      {"pg_class", "pg_class"},
      {"public.orders", "orders"},
      {"mydb.information_schema.tables", "information_schema.tables"},
      {"x.information_schema.columns", "information_schema.columns"},
      {"information_schema.x.tables", "tables"},
      {"INFORMATION_SCHEMA.tables", "tables"},
      {"PG_CLASS", "PG_CLASS"},
      {"orders.", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pgwire::catalog_name(in), want) << in;
}

// These numbers are fixed expectations because an oid is derived from the name alone. The value
// for kelm returns as the pg_database oid, and the one for orders as the key joining pg_class to
// pg_attribute.
TEST(Catalog, RelationOids) {
  EXPECT_EQ(relation_oid(""), 1346672421u);
  EXPECT_EQ(relation_oid("kelm"), 1451262954u);
  EXPECT_EQ(relation_oid("orders"), 582081356u);
}

TEST(Catalog, IsCatalog) {
  for (std::string_view n : {"pg_class", "pg_type", "pg_settings", "pg_timezone_abbrevs",
                             "information_schema.columns", "information_schema.check_constraints"})
    EXPECT_TRUE(is_catalog(n)) << n;
  // The lookup expects a name already reduced by catalog_name(): the pg_catalog prefix is not
  // stripped here, and columns counts only with its information_schema prefix.
  for (std::string_view n : {"PG_CLASS", "pg_foo", "", "columns", "orders", "pg_catalog.pg_class"})
    EXPECT_FALSE(is_catalog(n)) << n;
}

TEST(Catalog, FixedRelationsWithoutDatabase) {
  auto types = rows("pg_type", nullptr);
  ASSERT_TRUE(types);
  EXPECT_EQ(column(*types, "typname"), (V{"\"bool\"", "\"int8\"", "\"int2\"", "\"int4\"",
                                          "\"text\"", "\"float4\"", "\"float8\"", "\"varchar\""}));
  for (const auto& t : *types) {
    // The same length and category are expected for each type, numeric ones included.
    EXPECT_EQ(t.at("typlen"), -1);
    EXPECT_EQ(t.at("typcategory"), "S");
  }
  EXPECT_EQ(*rows("pg_user", nullptr), *rows("pg_roles", nullptr));
  EXPECT_EQ(rows("pg_roles", nullptr)->at(0).at("usename"), "kelm");
  EXPECT_EQ(column(*rows("pg_namespace", nullptr), "oid"), (V{"2200", "11", "13000"}));
  EXPECT_EQ(rows("pg_database", nullptr)->at(0).at("oid"), 1451262954);
  // Relations that depend on collections are known but empty without a database, which differs
  // from the no-value result for an unknown name below.
  EXPECT_TRUE(rows("pg_class", nullptr)->empty());
  EXPECT_TRUE(rows("information_schema.columns", nullptr)->empty());
  EXPECT_EQ(rows("information_schema.schemata", nullptr)->size(), 3u);
  for (std::string_view n : {"pg_settings", "pg_index", "information_schema.views"}) {
    auto r = rows(n, nullptr);
    ASSERT_TRUE(r) << n;
    EXPECT_TRUE(r->empty()) << n;
  }
  EXPECT_FALSE(rows("pg_foo", nullptr));
  EXPECT_FALSE(rows("PG_CLASS", nullptr));
}

class CatalogDb : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with an empty
  // database and rows from one test cannot leak into another.
  std::shared_ptr<db::Db> db = db::Db::in_memory();
  void put(std::string_view coll, std::string_view id, std::string_view doc) {
    db->put(coll, id, parse(doc), {});
  }
};

// Insertion order is b, a, B, _x, so the expected order can only come from sorting. It is byte
// order: B (0x42), then _ (0x5f), then a (0x61). One leading underscore does not hide a
// collection, but __links__ is left out.
TEST_F(CatalogDb, CollectionsSortedWithoutDoubleUnderscore) {
  put("b", "1", R"({"x":1})");
  put("a", "1", R"({"x":1})");
  put("B", "1", R"({"x":1})");
  put("_x", "1", R"({"x":1})");
  put("__links__", "1", R"({"x":1})");
  EXPECT_EQ(column(*rows("pg_class", db), "relname"), (V{"\"B\"", "\"_x\"", "\"a\"", "\"b\""}));
  EXPECT_EQ(column(*rows("information_schema.tables", db), "table_name"),
            (V{"\"B\"", "\"_x\"", "\"a\"", "\"b\""}));
}

// Types are merged across both documents. num sees 1 and 2.5 and widens to 701, mix sees a number
// and a string and falls back to 25, nul has only nulls and also gets 25, and once keeps 20
// although the second document lacks it. The result is sorted by field name, not by position in
// the document.
TEST_F(CatalogDb, ColumnTypesFromSample) {
  put("t", "1", R"({"b":1,"a":2,"mix":1,"num":1,"nul":null,"flag":true,"once":1,"arr":[1]})");
  put("t", "2", R"({"mix":"x","num":2.5,"nul":null,"flag":false})");
  const auto cols = columns_of(db, "t");
  std::vector<std::pair<std::string, int32_t>> user;
  for (const auto& c : cols) {
    // The node's own fields share this list, so they are filtered out here to keep the comparison
    // on the fields the test wrote.
    if (!c.first.starts_with("_")) user.push_back(c);
  }
  const std::vector<std::pair<std::string, int32_t>> want = {{"a", 20},    {"arr", 25}, {"b", 20},
                                                             {"flag", 16}, {"mix", 25}, {"nul", 25},
                                                             {"num", 701}, {"once", 20}};
  EXPECT_EQ(user, want);
  // Row keys of the sample include the node's own fields, e.g. "_id" as text.
  EXPECT_NE(std::find(cols.begin(), cols.end(), std::pair<std::string, int32_t>{"_id", 25}),
            cols.end());
}

TEST_F(CatalogDb, PerCollectionRows) {
  put("orders", "1", R"({"qty":3,"price":2.5})");
  const auto cls = rows("pg_class", db)->at(0);
  EXPECT_EQ(cls.at("oid"), 582081356);
  EXPECT_EQ(cls.at("relfilenode"), 582081356);
  EXPECT_TRUE(cls.at("reltuples").is_double());
  // The count is taken from columns_of() instead of being written as 2, because the node's own
  // fields are columns as well as qty and price.
  const size_t natts = columns_of(db, "orders").size();
  EXPECT_EQ(cls.at("relnatts"), static_cast<int64_t>(natts));

  const auto attrs = *rows("pg_attribute", db);
  ASSERT_EQ(attrs.size(), natts);
  for (size_t i = 0; i < attrs.size(); ++i) {
    EXPECT_EQ(attrs[i].at("attrelid"), 582081356);
    // Attribute numbers start at 1, so index 0 must carry attnum 1.
    EXPECT_EQ(attrs[i].at("attnum"), static_cast<int64_t>(i + 1));
  }
  const auto cols = *rows("information_schema.columns", db);
  // The checks inside the loop run only for columns that are found. Without these flags a missing
  // qty or price would let the test pass.
  bool saw_qty = false, saw_price = false;
  for (const auto& c : cols) {
    if (c.at("column_name") == "qty") {
      saw_qty = true;
      EXPECT_EQ(c.at("data_type"), "bigint");
      EXPECT_EQ(c.at("udt_name"), "bigint");
    }
    if (c.at("column_name") == "price") {
      saw_price = true;
      EXPECT_EQ(c.at("data_type"), "double precision");
    }
  }
  EXPECT_TRUE(saw_qty && saw_price);
  // Keys keep the listed order.
  EXPECT_EQ(attrs.at(0).as_object().begin()->key(), "attrelid");
}

// A hyphenated collection still appears in pg_class, but its columns are not read, so relnatts is
// 0 even though the document has a field x. The last check passes a name with spaces, which must
// yield no columns either.
TEST_F(CatalogDb, NamesThatAreNoQueryWordAreNotSampled) {
  put("odd-name", "1", R"({"x":1})");
  EXPECT_TRUE(columns_of(db, "odd-name").empty());
  EXPECT_EQ(rows("pg_class", db)->at(0).at("relnatts"), 0);
  EXPECT_TRUE(columns_of(db, "orders LIMIT 1").empty());
}

}  // namespace
}  // namespace kelm::pgcatalog

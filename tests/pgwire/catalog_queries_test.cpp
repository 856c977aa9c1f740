// The catalogue queries that psql 15 (\l, \dt, \d <table>, \dn) and the JDBC
// driver (DatabaseMetaData.getTables, getColumns) send, word for word, and the
// rows they get back over a small database.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "pgwire/cells.h"
#include "pgwire/encoded.h"
#include "pgwire/route.h"

namespace kelm::pgwire {
namespace {

// One client query with its whole expected answer. The first entry of want is the header, so a
// query that finds no rows still has its column names and their order checked.
struct Case {
  // Names the client command in failure messages; the SQL itself is too long to print there.
  const char* what;
  // Kept as the client sends it, line breaks included, because the test is about whether this
  // exact text gets through the parser.
  const char* sql;
  // The column names joined by "|", then one line per row; NULL for null.
  std::vector<std::string> want;
};

// The answer as psql prints it unaligned: a header line, then one per row.
std::vector<std::string> lines_of(const Executed& e) {
  // The header goes in first and without conditions, so an answer with no rows gives a list of one
  // line and not an empty list.
  std::vector<std::string> out;
  std::string head;
  // The header uses the name the client sees, while the row lookup further down uses source. The
  // two are separate because names may repeat, as the two ?column? entries of the publications
  // query do.
  for (size_t i = 0; i < e.columns.size(); ++i) head += (i ? "|" : "") + e.columns[i].name;
  out.push_back(head);
  for (const auto& row : e.rows) {
    std::string line;
    for (size_t i = 0; i < e.columns.size(); ++i) {
      if (i) line += '|';
      // cell gives the text form that the expected rows are written in, with f for false, or no
      // value for a null. An empty string does have a value, so it prints as nothing between two
      // bars and stays distinct from NULL.
      auto c = cell(field_of(row, e.columns[i].source));
      line += c ? *c : "NULL";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Joins the SQLSTATE and the message with a space, for example "0A000 this catalogue query uses
// ...", so one comparison covers both. The packet is read from byte 5, after the type byte and the
// four-byte length, as tag, text and NUL until a zero byte stands in place of a tag. If either
// field is absent, its part is empty but the space remains.
std::string message_of(const ErrorResponse& e) {
  std::string code, message;
  const std::string& b = e.bytes;
  for (size_t i = 5; i < b.size() && b[i] != '\0';) {
    const char tag = b[i++];
    const size_t end = b.find('\0', i);
    if (tag == 'C') code = b.substr(i, end - i);
    if (tag == 'M') message = b.substr(i, end - i);
    // Steps over the NUL that ended this text, to the next tag or to the final zero byte.
    i = end + 1;
  }
  return code + " " + message;
}

// The \d lookup returns 582081356 for orders and the later \d queries carry that number as a
// literal, so a change in how oids are made breaks them together. Columns are listed by name with
// the underscore keys first; price is double precision because it holds both 1.5 and 20. Policies,
// statistics, publications, parents and partitions have no rows, so those cases check that the SQL
// is accepted and its columns are named. An unnamed CASE is called case, a literal ?column?, a
// cast keeps its column's name, and aliases such as TABLE_CAT keep their upper case.
const Case kCases[] = {
    {"psql \\l",
     R"sql(SELECT d.datname as "Name",
       pg_catalog.pg_get_userbyid(d.datdba) as "Owner",
       pg_catalog.pg_encoding_to_char(d.encoding) as "Encoding",
       d.datcollate as "Collate",
       d.datctype as "Ctype",
       d.daticulocale as "ICU Locale",
       CASE d.datlocprovider WHEN 'c' THEN 'libc' WHEN 'i' THEN 'icu' END AS "Locale Provider",
       pg_catalog.array_to_string(d.datacl, E'\n') AS "Access privileges"
FROM pg_catalog.pg_database d
ORDER BY 1;)sql",
     {
         "Name|Owner|Encoding|Collate|Ctype|ICU Locale|Locale Provider|Access privileges",
         "kelm|kelm|UTF8|C|C|NULL|libc|NULL",
     }},
    {"psql \\dt",
     R"sql(SELECT n.nspname as "Schema",
  c.relname as "Name",
  CASE c.relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view' WHEN 'i' THEN 'index' WHEN 'S' THEN 'sequence' WHEN 't' THEN 'TOAST table' WHEN 'f' THEN 'foreign table' WHEN 'p' THEN 'partitioned table' WHEN 'I' THEN 'partitioned index' END as "Type",
  pg_catalog.pg_get_userbyid(c.relowner) as "Owner"
FROM pg_catalog.pg_class c
     LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
     LEFT JOIN pg_catalog.pg_am am ON am.oid = c.relam
WHERE c.relkind IN ('r','p','')
      AND n.nspname <> 'pg_catalog'
      AND n.nspname !~ '^pg_toast'
      AND n.nspname <> 'information_schema'
  AND pg_catalog.pg_table_is_visible(c.oid)
ORDER BY 1,2;)sql",
     {
         "Schema|Name|Type|Owner",
         "public|orders|table|kelm",
         "public|users|table|kelm",
     }},
    {"psql \\d lookup",
     R"sql(SELECT c.oid,
  n.nspname,
  c.relname
FROM pg_catalog.pg_class c
     LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relname OPERATOR(pg_catalog.~) '^(orders)$' COLLATE pg_catalog.default
  AND pg_catalog.pg_table_is_visible(c.oid)
ORDER BY 2, 3;)sql",
     {
         "oid|nspname|relname",
         "582081356|public|orders",
     }},
    {"psql \\d table",
     R"sql(SELECT c.relchecks, c.relkind, c.relhasindex, c.relhasrules, c.relhastriggers, c.relrowsecurity, c.relforcerowsecurity, false AS relhasoids, c.relispartition, '', c.reltablespace, CASE WHEN c.reloftype = 0 THEN '' ELSE c.reloftype::pg_catalog.regtype::pg_catalog.text END, c.relpersistence, c.relreplident, am.amname
FROM pg_catalog.pg_class c
 LEFT JOIN pg_catalog.pg_class tc ON (c.reltoastrelid = tc.oid)
LEFT JOIN pg_catalog.pg_am am ON (c.relam = am.oid)
WHERE c.oid = '582081356';)sql",
     {
         "relchecks|relkind|relhasindex|relhasrules|relhastriggers|relrowsecurity|"
         "relforcerowsecurity|relhasoids|relispartition|?column?|reltablespace|case|relpersistence|"
         "relreplident|amname",
         "0|r|f|f|f|f|f|f|f||0||p|d|heap",
     }},
    {"psql \\d columns",
     R"sql(SELECT a.attname,
  pg_catalog.format_type(a.atttypid, a.atttypmod),
  (SELECT pg_catalog.pg_get_expr(d.adbin, d.adrelid, true)
   FROM pg_catalog.pg_attrdef d
   WHERE d.adrelid = a.attrelid AND d.adnum = a.attnum AND a.atthasdef),
  a.attnotnull,
  (SELECT c.collname FROM pg_catalog.pg_collation c, pg_catalog.pg_type t
   WHERE c.oid = a.attcollation AND t.oid = a.atttypid AND a.attcollation <> t.typcollation) AS attcollation,
  a.attidentity,
  a.attgenerated
FROM pg_catalog.pg_attribute a
WHERE a.attrelid = '582081356' AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum;)sql",
     {
         "attname|format_type|pg_get_expr|attnotnull|attcollation|attidentity|attgenerated",
         "_coll|text|NULL|f|NULL||",
         "_hash|text|NULL|f|NULL||",
         "_id|text|NULL|f|NULL||",
         "_seq|bigint|NULL|f|NULL||",
         "item|text|NULL|f|NULL||",
         "paid|boolean|NULL|f|NULL||",
         "price|double precision|NULL|f|NULL||",
         "qty|bigint|NULL|f|NULL||",
     }},
    {"psql \\d policies",
     R"sql(SELECT pol.polname, pol.polpermissive,
  CASE WHEN pol.polroles = '{0}' THEN NULL ELSE pg_catalog.array_to_string(array(select rolname from pg_catalog.pg_roles where oid = any (pol.polroles) order by 1),',') END,
  pg_catalog.pg_get_expr(pol.polqual, pol.polrelid),
  pg_catalog.pg_get_expr(pol.polwithcheck, pol.polrelid),
  CASE pol.polcmd
    WHEN 'r' THEN 'SELECT'
    WHEN 'a' THEN 'INSERT'
    WHEN 'w' THEN 'UPDATE'
    WHEN 'd' THEN 'DELETE'
    END AS cmd
FROM pg_catalog.pg_policy pol
WHERE pol.polrelid = '582081356' ORDER BY 1;)sql",
     {
         "polname|polpermissive|case|pg_get_expr|pg_get_expr|cmd",
     }},
    {"psql \\d statistics",
     R"sql(SELECT oid, stxrelid::pg_catalog.regclass, stxnamespace::pg_catalog.regnamespace::pg_catalog.text AS nsp, stxname,
pg_catalog.pg_get_statisticsobjdef_columns(oid) AS columns,
  'd' = any(stxkind) AS ndist_enabled,
  'f' = any(stxkind) AS deps_enabled,
  'm' = any(stxkind) AS mcv_enabled,
stxstattarget
FROM pg_catalog.pg_statistic_ext
WHERE stxrelid = '582081356'
ORDER BY nsp, stxname;)sql",
     {
         "oid|stxrelid|nsp|stxname|columns|ndist_enabled|deps_enabled|mcv_enabled|stxstattarget",
     }},
    {"psql \\d publications",
     R"sql(SELECT pubname
     , NULL
     , NULL
FROM pg_catalog.pg_publication p
     JOIN pg_catalog.pg_publication_namespace pn ON p.oid = pn.pnpubid
     JOIN pg_catalog.pg_class pc ON pc.relnamespace = pn.pnnspid
WHERE pc.oid ='582081356' and pg_catalog.pg_relation_is_publishable('582081356')
UNION
SELECT pubname
     , pg_get_expr(pr.prqual, c.oid)
     , (CASE WHEN pr.prattrs IS NOT NULL THEN
         (SELECT string_agg(attname, ', ')
           FROM pg_catalog.generate_series(0, pg_catalog.array_upper(pr.prattrs::pg_catalog.int2[], 1)) s,
                pg_catalog.pg_attribute
          WHERE attrelid = pr.prrelid AND attnum = prattrs[s])
        ELSE NULL END) FROM pg_catalog.pg_publication p
     JOIN pg_catalog.pg_publication_rel pr ON p.oid = pr.prpubid
     JOIN pg_catalog.pg_class c ON c.oid = pr.prrelid
WHERE pr.prrelid = '582081356'
UNION
SELECT pubname
     , NULL
     , NULL
FROM pg_catalog.pg_publication p
WHERE p.puballtables AND pg_catalog.pg_relation_is_publishable('582081356')
ORDER BY 1;)sql",
     {
         "pubname|?column?|?column?",
     }},
    {"psql \\d parents",
     R"sql(SELECT c.oid::pg_catalog.regclass
FROM pg_catalog.pg_class c, pg_catalog.pg_inherits i
WHERE c.oid = i.inhparent AND i.inhrelid = '582081356'
  AND c.relkind != 'p' AND c.relkind != 'I'
ORDER BY inhseqno;)sql",
     {
         "oid",
     }},
    {"psql \\d partitions",
     R"sql(SELECT c.oid::pg_catalog.regclass, c.relkind, inhdetachpending, pg_catalog.pg_get_expr(c.relpartbound, c.oid)
FROM pg_catalog.pg_class c, pg_catalog.pg_inherits i
WHERE c.oid = i.inhrelid AND i.inhparent = '582081356'
ORDER BY pg_catalog.pg_get_expr(c.relpartbound, c.oid) = 'DEFAULT', c.oid::pg_catalog.regclass::pg_catalog.text;)sql",
     {
         "oid|relkind|inhdetachpending|pg_get_expr",
     }},
    {"psql \\dn",
     R"sql(SELECT n.nspname AS "Name",
  pg_catalog.pg_get_userbyid(n.nspowner) AS "Owner"
FROM pg_catalog.pg_namespace n
WHERE n.nspname !~ '^pg_' AND n.nspname <> 'information_schema'
ORDER BY 1;)sql",
     {
         "Name|Owner",
         "public|kelm",
     }},
    {"pgjdbc getTables",
     R"sql(SELECT NULL AS TABLE_CAT, n.nspname AS TABLE_SCHEM, c.relname AS TABLE_NAME,  CASE n.nspname ~ '^pg_' OR n.nspname = 'information_schema'  WHEN true THEN CASE  WHEN n.nspname = 'pg_catalog' OR n.nspname = 'information_schema' THEN CASE c.relkind   WHEN 'r' THEN 'SYSTEM TABLE'   WHEN 'v' THEN 'SYSTEM VIEW'   WHEN 'i' THEN 'SYSTEM INDEX'   ELSE NULL   END  WHEN n.nspname = 'pg_toast' THEN CASE c.relkind   WHEN 'r' THEN 'SYSTEM TOAST TABLE'   WHEN 'i' THEN 'SYSTEM TOAST INDEX'   ELSE NULL   END  ELSE CASE c.relkind   WHEN 'r' THEN 'TEMPORARY TABLE'   WHEN 'p' THEN 'TEMPORARY TABLE'   WHEN 'i' THEN 'TEMPORARY INDEX'   WHEN 'S' THEN 'TEMPORARY SEQUENCE'   WHEN 'v' THEN 'TEMPORARY VIEW'   ELSE NULL   END  END  WHEN false THEN CASE c.relkind  WHEN 'r' THEN 'TABLE'  WHEN 'p' THEN 'PARTITIONED TABLE'  WHEN 'i' THEN 'INDEX'  WHEN 'P' then 'PARTITIONED INDEX'  WHEN 'S' THEN 'SEQUENCE'  WHEN 'v' THEN 'VIEW'  WHEN 'c' THEN 'TYPE'  WHEN 'f' THEN 'FOREIGN TABLE'  WHEN 'm' THEN 'MATERIALIZED VIEW'  ELSE NULL  END  ELSE NULL  END  AS TABLE_TYPE, d.description AS REMARKS,  '' as TYPE_CAT, '' as TYPE_SCHEM, '' as TYPE_NAME, '' AS SELF_REFERENCING_COL_NAME, '' AS REF_GENERATION  FROM pg_catalog.pg_namespace n, pg_catalog.pg_class c  LEFT JOIN pg_catalog.pg_description d ON (c.oid = d.objoid AND d.objsubid = 0  and d.classoid = 'pg_class'::regclass)  WHERE c.relnamespace = n.oid  AND c.relname LIKE '%' AND (false  OR ( c.relkind = 'r' AND n.nspname !~ '^pg_' AND n.nspname <> 'information_schema' ) )  ORDER BY TABLE_TYPE,TABLE_SCHEM,TABLE_NAME )sql",
     {
         "TABLE_CAT|TABLE_SCHEM|TABLE_NAME|TABLE_TYPE|REMARKS|TYPE_CAT|TYPE_SCHEM|TYPE_NAME|SELF_"
         "REFERENCING_COL_NAME|REF_GENERATION",
         "NULL|public|orders|TABLE|NULL|||||",
         "NULL|public|users|TABLE|NULL|||||",
     }},

};

// A store of two visible collections. The expected rows depend on these documents: a new
// collection would add a line to \dt and getTables, and a new key in orders a line to the \d
// columns case.
class CatalogQueries : public ::testing::Test {
 protected:
  // Rebuilt for each test, as GoogleTest makes a new fixture object every time. The oid in the
  // expected rows must therefore be the same in each new store.
  std::shared_ptr<db::Db> db = db::Db::in_memory();
  void SetUp() override {
    // The values choose the column types seen in \d: text for item, bigint for qty, double
    // precision for price and boolean for paid.
    db->put("orders", "o1", json::parse(R"({"item":"pen","qty":3,"price":1.5,"paid":true})"), {});
    // The price here is the whole number 20 while the other order has 1.5. The column is still
    // expected once, as double precision, so the type has to take both documents into account.
    db->put("orders", "o2", json::parse(R"({"item":"ink","qty":1,"price":20,"paid":false})"), {});
    // A second collection shows that \dt lists more than one table and sorts them, and that the \d
    // lookup for orders picks out just one.
    db->put("users", "u1", json::parse(R"({"name":"Ann"})"), {});
    // Link bookkeeping never shows as a table.
    db->put("__links__", "l1", json::parse(R"({"from":"o1"})"), {});
  }
};

TEST_F(CatalogQueries, ClientQueriesAnswerTheirRows) {
  // All queries run against the one store filled by SetUp, and they only read, so the order of the
  // cases does not matter.
  for (const Case& c : kCases) {
    // The text shop appears in none of the expected rows: \l still lists the database as kelm, and
    // so are the owners.
    StmtResult r = execute_stmt(c.sql, "shop", db, false);
    // An error is reported with its code and message, then skipped, so that one refused query does
    // not hide the results of the rest.
    if (auto* e = std::get_if<ErrorResponse>(&r)) {
      ADD_FAILURE() << c.what << ": " << message_of(*e);
      continue;
    }
    // Safe to take as Executed only after the error branch above, since std::get throws when the
    // variant holds something else. The whole list is compared, so header, row count, row order
    // and cells must all match.
    EXPECT_EQ(lines_of(std::get<Executed>(r)), c.want) << c.what;
  }
}

// The driver's column listing numbers columns with a window function, which
// the evaluator does not have: the query is refused and says why.
TEST_F(CatalogQueries, JdbcGetColumnsIsRefusedWithTheParserMessage) {
  // The window function is row_number() OVER (...), inside a subquery in FROM. The statement names
  // pg_catalog relations, so it is refused with an error of its own and not treated as a query on
  // ordinary collections.
  const char* sql =
      R"sql(SELECT * FROM (SELECT n.nspname,c.relname,a.attname,a.atttypid,a.attnotnull OR (t.typtype = 'd' AND t.typnotnull) AS attnotnull,a.atttypmod,a.attlen,t.typtypmod,row_number() OVER (PARTITION BY a.attrelid ORDER BY a.attnum) AS attnum, nullif(a.attidentity, '') as attidentity,nullif(a.attgenerated, '') as attgenerated,pg_catalog.pg_get_expr(def.adbin, def.adrelid) AS adsrc,dsc.description,t.typbasetype,t.typtype  FROM pg_catalog.pg_namespace n  JOIN pg_catalog.pg_class c ON (c.relnamespace = n.oid)  JOIN pg_catalog.pg_attribute a ON (a.attrelid=c.oid)  JOIN pg_catalog.pg_type t ON (a.atttypid = t.oid)  LEFT JOIN pg_catalog.pg_attrdef def ON (a.attrelid=def.adrelid AND a.attnum = def.adnum)  LEFT JOIN pg_catalog.pg_description dsc ON (c.oid=dsc.objoid AND a.attnum = dsc.objsubid)  LEFT JOIN pg_catalog.pg_class dc ON (dc.oid=dsc.classoid AND dc.relname='pg_class')  LEFT JOIN pg_catalog.pg_namespace dn ON (dc.relnamespace=dn.oid AND dn.nspname='pg_catalog')  WHERE c.relkind in ('r','p','v','f','m') and a.attnum > 0 AND NOT a.attisdropped  AND c.relname LIKE 'orders') c WHERE true  AND attname LIKE '%' ORDER BY nspname,c.relname,attnum )sql";
  StmtResult r = execute_stmt(sql, "shop", db, false);
  // Fatal, because std::get on the next line would throw if the query had been answered.
  ASSERT_TRUE(std::holds_alternative<ErrorResponse>(r));
  // Compares the parser's own words as well as the fixed opening, so both a new wording in the
  // parser and support for window functions will show up here. In the second case the expected
  // result becomes rows, and the query fits in kCases beside getTables.
  EXPECT_EQ(message_of(std::get<ErrorResponse>(r)),
            "0A000 this catalogue query uses SQL this endpoint does not implement: "
            "expected ')', got Punct('(')");
}

}  // namespace
}  // namespace kelm::pgwire

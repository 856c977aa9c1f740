/*
 * Makes up the rows of PostgreSQL's catalogue relations on request, showing each collection as a
 * table and the fields of a document sample as its columns. rows picks the builder by name, taking
 * tables from collection_list and columns from columns_of. Nothing is stored between calls: oids
 * are computed from names, so rows of separate relations, and of separate queries, still join.
 * Names must first go through catalog_name, which brings them to the form the name lists use.
 */
#include "pgwire/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/error.h"
#include "common/pg_identity.h"
#include "engine/db.h"
#include "kelmql/executor.h"
#include "pgwire/text.h"
#include "sql/types.h"

namespace kelm::pgcatalog {

using namespace sqltypes;

namespace {

// The oid of the single role. The pg_roles row carries it and the owner columns of the other
// relations refer to it, so a join from owner to role finds its row.
constexpr int64_t kOwner = 10;
// Bounds the read behind each column list. A field that occurs only in documents outside the
// sample is not shown as a column.
constexpr size_t kSampleRows = 200;

struct Entry {
  std::string_view name;
  int64_t oid;
};

// Two of these oids are repeated as plain numbers elsewhere: 2200 in class_row and 11 in type_row.
// Change them together, or tables and types lose their schema in joins.
constexpr std::array<Entry, 3> kSchemas{
    {{pg_identity::kSchema, 2200}, {"pg_catalog", 11}, {"information_schema", 13000}}};

// Relations that exist and never hold rows.
constexpr std::array<std::string_view, 82> kEmpty{
    "pg_index",
    "pg_settings",
    "pg_constraint",
    "pg_tablespace",
    "pg_description",
    "information_schema.key_column_usage",
    "information_schema.table_constraints",
    "pg_policy",
    "pg_attrdef",
    "pg_collation",
    "pg_inherits",
    "pg_publication",
    "pg_publication_rel",
    "pg_publication_namespace",
    "pg_subscription",
    "pg_subscription_rel",
    "pg_largeobject_metadata",
    "pg_statistic_ext",
    "pg_statistic_ext_data",
    "pg_trigger",
    "pg_rewrite",
    "pg_event_trigger",
    "pg_enum",
    "pg_range",
    "pg_proc",
    "pg_aggregate",
    "pg_language",
    "pg_operator",
    "pg_opclass",
    "pg_opfamily",
    "pg_amop",
    "pg_amproc",
    "pg_cast",
    "pg_conversion",
    "pg_extension",
    "pg_available_extensions",
    "pg_available_extension_versions",
    "pg_foreign_data_wrapper",
    "pg_foreign_server",
    "pg_foreign_table",
    "pg_user_mapping",
    "pg_user_mappings",
    "pg_default_acl",
    "pg_partitioned_table",
    "pg_ts_config",
    "pg_ts_config_map",
    "pg_ts_dict",
    "pg_ts_parser",
    "pg_ts_template",
    "pg_seclabel",
    "pg_shdescription",
    "pg_auth_members",
    "pg_shseclabel",
    "pg_replication_origin",
    "pg_sequence",
    "pg_stat_user_tables",
    "pg_stat_all_tables",
    "pg_stats",
    "pg_statistic",
    "pg_depend",
    "pg_shdepend",
    "pg_init_privs",
    "pg_parameter_acl",
    "pg_transform",
    "pg_group",
    "pg_shadow",
    "pg_locks",
    "pg_stat_activity",
    "pg_prepared_statements",
    "pg_cursors",
    "pg_timezone_names",
    "pg_timezone_abbrevs",
    "information_schema.views",
    "information_schema.routines",
    "information_schema.sequences",
    "information_schema.referential_constraints",
    "information_schema.constraint_column_usage",
    "information_schema.triggers",
    "information_schema.domains",
    "information_schema.column_privileges",
    "information_schema.table_privileges",
    "information_schema.check_constraints",
};

// Each name here needs a branch in rows; without one is_catalog would say yes while rows returns
// nothing. The size is written out by hand: one that is too large leaves empty names at the end,
// and an empty relation name would then match.
constexpr std::array<std::string_view, 11> kWithRows{"pg_am",
                                                     "pg_type",
                                                     "pg_roles",
                                                     "pg_user",
                                                     "pg_class",
                                                     "pg_database",
                                                     "pg_namespace",
                                                     "pg_attribute",
                                                     "information_schema.tables",
                                                     "information_schema.columns",
                                                     "information_schema.schemata"};

json::value s(std::string_view t) {
  return json::value(t);
}

// Takes int64_t so that every number is stored as a signed integer; an unsigned oid given straight
// to json::value would be held as another kind.
json::value i(int64_t n) {
  return json::value(n);
}

const json::value kNull;

// The column type that one value suggests. Strings, arrays and objects all count as text. Nulls do
// not get here, since columns_of skips them.
int32_t candidate(const json::value& v) {
  if (v.is_bool()) return kOidBool;
  if (v.is_int64() || v.is_uint64()) return kOidInt8;
  if (v.is_double()) return kOidFloat8;
  return kOidText;
}

// The oid has to come from relation_oid, because attribute rows compute their attrelid the same
// way and clients join the two. natts should be the length of columns_of for the same collection,
// so that relnatts agrees with the number of attribute rows. relam 2 points at the only pg_am row.
json::value class_row(const std::string& name, size_t natts) {
  const int64_t oid = relation_oid(name);
  return row({{"oid", i(oid)},
              {"relname", s(name)},
              {"relnamespace", i(2200)},
              {"relkind", s("r")},
              {"relowner", i(kOwner)},
              {"relam", i(2)},
              {"reltuples", json::value(-1.0)},
              {"relpages", i(0)},
              {"relhasindex", false},
              {"relpersistence", s("p")},
              {"reltablespace", i(0)},
              {"relispartition", false},
              {"reltoastrelid", i(0)},
              {"relnatts", i(static_cast<int64_t>(natts))},
              {"relacl", kNull},
              {"relchecks", i(0)},
              {"relhasrules", false},
              {"relhastriggers", false},
              {"relhassubclass", false},
              {"relrowsecurity", false},
              {"relforcerowsecurity", false},
              {"relispopulated", true},
              {"relreplident", s("d")},
              {"reloftype", i(0)},
              {"relpartbound", kNull},
              {"reloptions", kNull},
              {"relfilenode", i(oid)},
              {"reltype", i(0)},
              {"relofoid", i(0)},
              {"tableoid", i(1259)}});
}

// num starts at 1. attnotnull is false for every column: the columns are read off a sample, and
// documents need not have the field.
json::value attribute_row(int64_t relid, const std::string& field, int64_t num, int32_t oid) {
  return row({{"attrelid", i(relid)},    {"attname", s(field)},    {"attnum", i(num)},
              {"atttypid", i(oid)},      {"attlen", i(-1)},        {"atttypmod", i(-1)},
              {"attnotnull", false},     {"atthasdef", false},     {"attisdropped", false},
              {"attidentity", s("")},    {"attgenerated", s("")},  {"attacl", kNull},
              {"attcollation", i(0)},    {"attstattarget", kNull}, {"attstorage", s("x")},
              {"attcompression", s("")}, {"attfdwoptions", kNull}, {"attoptions", kNull},
              {"attndims", i(0)},        {"attbyval", false},      {"attalign", s("i")},
              {"atthasmissing", false},  {"attislocal", true},     {"attinhcount", i(0)}});
}

json::value column_row(const std::string& table, const std::string& field, int64_t pos,
                       int32_t oid) {
  // The same name fills data_type and udt_name, so the two columns do not differ for any type
  // here.
  const std::string_view type = sqltypes::type_name_pub(oid);
  return row({{"table_catalog", s(pg_identity::kDatabase)},
              {"table_schema", s(pg_identity::kSchema)},
              {"table_name", s(table)},
              {"column_name", s(field)},
              {"ordinal_position", i(pos)},
              {"column_default", kNull},
              {"is_nullable", s("YES")},
              {"data_type", s(type)},
              {"character_maximum_length", kNull},
              {"numeric_precision", kNull},
              {"numeric_scale", kNull},
              {"datetime_precision", kNull},
              {"udt_catalog", s(pg_identity::kDatabase)},
              {"udt_schema", s("pg_catalog")},
              {"udt_name", s(type)},
              {"is_updatable", s("YES")}});
}

json::value table_row(const std::string& name) {
  return row({{"table_catalog", s(pg_identity::kDatabase)},
              {"table_schema", s(pg_identity::kSchema)},
              {"table_name", s(name)},
              {"table_type", s("BASE TABLE")},
              {"self_referencing_column_name", kNull},
              {"reference_generation", kNull},
              {"user_defined_type_catalog", kNull},
              {"user_defined_type_schema", kNull},
              {"user_defined_type_name", kNull},
              {"is_insertable_into", s("YES")},
              {"is_typed", s("NO")},
              {"commit_action", kNull}});
}

// Only the oid and the name come from the entry; all other values are the same for every type.
json::value type_row(const sqltypes::TypeEntry& t) {
  return row({{"oid", i(t.oid)},       {"typname", s(t.typname)}, {"typnamespace", i(11)},
              {"typowner", i(kOwner)}, {"typlen", i(-1)},         {"typtype", s("b")},
              {"typcategory", s("S")}, {"typelem", i(0)},         {"typrelid", i(0)},
              {"typarray", i(0)},      {"typbasetype", i(0)},     {"typtypmod", i(-1)},
              {"typcollation", i(0)},  {"typnotnull", false},     {"typdefault", kNull},
              {"typacl", kNull},       {"typndims", i(0)},        {"typbyval", false},
              {"typalign", s("i")},    {"typstorage", s("x")},    {"typinput", i(0)},
              {"typoutput", i(0)},     {"tableoid", i(1247)}});
}

}  // namespace

// A 64-bit FNV-1a hash of the name, brought into the range 16384 to 2000016383. That stays above
// the fixed schema oids, the highest being 13000, and below the limit of a signed 32-bit integer.
// The same name gives the same oid in every call and every process, which is what lets separate
// queries be joined. Changing a constant changes the oid of every table.
uint32_t relation_oid(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // The bytes are read as unsigned: a signed char would extend its sign over the upper bits, and
  // names with non-ASCII letters would hash differently from platform to platform.
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<uint32_t>(h % 2'000'000'000ULL + 16384);
}

json::value row(std::initializer_list<std::pair<std::string_view, json::value>> pairs) {
  json::object o;
  o.reserve(pairs.size());
  // The keys keep the order in which they are written, which is the column order of the row.
  // emplace does not overwrite, so if a key were listed twice the first value would stay.
  for (const auto& [k, v] : pairs) o.emplace(k, v);
  return o;
}

// Without a database the list is empty and not an error. Names that are empty or start with two
// underscores are hidden from every relation built on this list. Sorting keeps the row order the
// same from one query to the next.
std::vector<std::string> collection_list(const std::shared_ptr<db::Db>& db) {
  std::vector<std::string> names;
  if (!db) return names;
  names = db->collections();
  std::erase_if(names, [](const std::string& n) { return n.empty() || n.starts_with("__"); });
  std::stable_sort(names.begin(), names.end());
  return names;
}

// Two passes over one sample: the first gathers the distinct field names, the second settles one
// type per name. No database, an unsuitable name or a failed read all give an empty list, so one
// unreadable collection does not fail a catalogue query that covers many.
std::vector<std::pair<std::string, int32_t>> columns_of(const std::shared_ptr<db::Db>& db,
                                                        std::string_view collection) {
  std::vector<std::pair<std::string, int32_t>> out;
  // Only a name that reads as one collection word is written into the query.
  if (!db || !pgwire::is_kelmql_word(collection)) return out;
  std::vector<json::value> sample;
  try {
    sample = kelmql::execute(*db, fmt::format("FROM {} LIMIT {}", collection, kSampleRows));
  } catch (const std::exception&) {
    return out;
  }
  std::vector<std::string> names;
  for (const json::value& r : sample) {
    if (!r.is_object()) continue;
    for (const auto& kv : r.get_object()) {
      const std::string_view key = kv.key();
      if (std::find(names.begin(), names.end(), key) == names.end()) names.emplace_back(key);
    }
  }
  // Positions follow the sorted names, not the order inside the documents. A new field can
  // therefore shift others: with a and c, c is column 2, and once b appears it is column 3.
  std::stable_sort(names.begin(), names.end());
  out.reserve(names.size());
  for (std::string& name : names) {
    // Zero means that no value has been seen yet. The values 1, 2.5, 3 go from int8 to float8 and
    // stay there; 1 followed by a string ends as text, and so does true followed by 1.
    int32_t oid = 0;
    for (const json::value& r : sample) {
      if (!r.is_object()) continue;
      const json::value* v = r.get_object().if_contains(name);
      if (!v || v->is_null()) continue;
      const int32_t c = candidate(*v);
      if (oid == 0) {
        oid = c;
      } else if (c != oid) {
        // Integers and doubles mix in either order and widen to float8. The continue is needed, as
        // the line after this block would turn the column into text.
        if ((oid == kOidInt8 && c == kOidFloat8) || (oid == kOidFloat8 && c == kOidInt8)) {
          oid = kOidFloat8;
          continue;
        }
        oid = kOidText;
      }
      // Text is final: no later value can change it, so the rest of the sample need not be looked
      // at.
      if (oid == kOidText) break;
    }
    // A field that is null in every sampled row still becomes a column, with type text.
    out.emplace_back(std::move(name), oid == 0 ? kOidText : oid);
  }
  return out;
}

// The match is exact and expects the form catalog_name returns: "pg_class" without its schema, but
// "information_schema.tables" with it. "pg_catalog.pg_class" would not be found.
bool is_catalog(std::string_view name) {
  return std::find(kWithRows.begin(), kWithRows.end(), name) != kWithRows.end() ||
         std::find(kEmpty.begin(), kEmpty.end(), name) != kEmpty.end();
}

std::optional<std::vector<json::value>> rows(std::string_view name,
                                             const std::shared_ptr<db::Db>& db) {
  // Every statement over a collection asks here first: answer those before
  // listing the collections, which walks the database's id index.
  if (!is_catalog(name)) return std::nullopt;
  // Empty when there is no database. Relations built from collections then have no rows, while
  // types, schemas, the role and the database row are still there.
  const std::vector<std::string> colls = collection_list(db);
  std::vector<json::value> out;
  if (name == "pg_am") {
    out.push_back(
        row({{"oid", i(2)}, {"amname", s("heap")}, {"amhandler", i(0)}, {"amtype", s("t")}}));
  } else if (name == "pg_type") {
    for (const sqltypes::TypeEntry& t : sqltypes::kCatalogTypes) out.push_back(type_row(t));
  } else if (name == "pg_roles" || name == "pg_user") {
    // One row serves both relations, which is why it carries the rol names and the use names side
    // by side.
    out.push_back(row({{"oid", i(kOwner)},
                       {"rolname", s(pg_identity::kUser)},
                       {"usename", s(pg_identity::kUser)},
                       {"rolsuper", true},
                       {"usesuper", true},
                       {"rolcanlogin", true},
                       {"rolcreatedb", true},
                       {"rolvaliduntil", kNull}}));
  } else if (name == "pg_class") {
    // Each collection costs one sample read, and the same goes for the attribute and column
    // relations. With 50 collections a single query may read up to 10000 documents.
    for (const std::string& c : colls) out.push_back(class_row(c, columns_of(db, c).size()));
  } else if (name == "pg_database") {
    out.push_back(row({{"oid", i(relation_oid(pg_identity::kDatabase))},
                       {"datname", s(pg_identity::kDatabase)},
                       {"datdba", i(kOwner)},
                       {"encoding", i(6)},
                       {"datcollate", s("C")},
                       {"datctype", s("C")},
                       {"datlocprovider", s("c")},
                       {"daticulocale", kNull},
                       {"daticurules", kNull},
                       {"datistemplate", false},
                       {"datallowconn", true},
                       {"datconnlimit", i(-1)},
                       {"datacl", kNull}}));
  } else if (name == "pg_namespace") {
    for (const Entry& e : kSchemas) {
      out.push_back(row(
          {{"oid", i(e.oid)}, {"nspname", s(e.name)}, {"nspowner", i(kOwner)}, {"nspacl", kNull}}));
    }
  } else if (name == "pg_attribute") {
    for (const std::string& c : colls) {
      const int64_t relid = relation_oid(c);
      // Numbering restarts for each collection and follows the order of columns_of. The
      // information_schema.columns branch counts the same way, so attnum and ordinal_position
      // agree for a field as long as both see the same sample.
      int64_t n = 0;
      for (const auto& [field, oid] : columns_of(db, c))
        out.push_back(attribute_row(relid, field, ++n, oid));
    }
  } else if (name == "information_schema.tables") {
    for (const std::string& c : colls) out.push_back(table_row(c));
  } else if (name == "information_schema.columns") {
    for (const std::string& c : colls) {
      int64_t n = 0;
      for (const auto& [field, oid] : columns_of(db, c))
        out.push_back(column_row(c, field, ++n, oid));
    }
  } else if (name == "information_schema.schemata") {
    for (const Entry& e : kSchemas) {
      out.push_back(row({{"catalog_name", s(pg_identity::kDatabase)},
                         {"schema_name", s(e.name)},
                         {"schema_owner", s(pg_identity::kUser)},
                         {"default_character_set_catalog", kNull},
                         {"default_character_set_schema", kNull},
                         {"default_character_set_name", kNull},
                         {"sql_path", kNull}}));
    }
  } else if (std::find(kEmpty.begin(), kEmpty.end(), name) == kEmpty.end()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace kelm::pgcatalog

namespace kelm::pgwire {

// Strips the qualifiers from a relation name but keeps information_schema, whose relations are
// listed under it. "public.users" gives "users", "pg_catalog.pg_class" gives "pg_class", and
// "db.information_schema.tables" gives "information_schema.tables". A name without a dot comes
// back unchanged. Any other schema is dropped without a check, so "x.users" and "y.users" mean the
// same relation.
std::string catalog_name(std::string_view name) {
  const size_t last = name.rfind('.');
  if (last == std::string_view::npos) return std::string(name);
  const std::string_view tail = name.substr(last + 1);
  const std::string_view head = name.substr(0, last);
  const size_t prev = head.rfind('.');
  // Only the part directly before the last dot decides, which is why a database name in front
  // makes no difference. The comparison is case-sensitive.
  const std::string_view second = prev == std::string_view::npos ? head : head.substr(prev + 1);
  if (second == "information_schema") return fmt::format("information_schema.{}", tail);
  return std::string(tail);
}

}  // namespace kelm::pgwire

// The PostgreSQL types this server speaks of: their OIDs, the catalogue's
// short names and the names format_type and information_schema show. The
// evaluator's functions, the emulated catalogue and the message encoders all
// read this one table.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelm::sqltypes {

// Type OIDs in use.
inline constexpr int32_t kOidBool = 16;
inline constexpr int32_t kOidName = 19;
inline constexpr int32_t kOidInt8 = 20;
inline constexpr int32_t kOidInt2 = 21;
inline constexpr int32_t kOidInt4 = 23;
inline constexpr int32_t kOidText = 25;
inline constexpr int32_t kOidOid = 26;
inline constexpr int32_t kOidJson = 114;
inline constexpr int32_t kOidFloat4 = 700;
inline constexpr int32_t kOidFloat8 = 701;
inline constexpr int32_t kOidUnknown = 705;
inline constexpr int32_t kOidVarchar = 1043;
inline constexpr int32_t kOidJsonb = 3802;

struct TypeEntry {
  int32_t oid;
  std::string_view typname;   // pg_type.typname
  std::string_view pub_name;  // what format_type and information_schema show
};

// The types the catalogue lists, in pg_type order.
inline constexpr TypeEntry kCatalogTypes[] = {{kOidBool, "bool", "boolean"},
                                              {kOidInt8, "int8", "bigint"},
                                              {kOidInt2, "int2", "smallint"},
                                              {kOidInt4, "int4", "integer"},
                                              {kOidText, "text", "text"},
                                              {kOidFloat4, "float4", "real"},
                                              {kOidFloat8, "float8", "double precision"},
                                              {kOidVarchar, "varchar", "character varying"}};

// "boolean", "bigint", "smallint", "integer", "real", "double precision",
// "character varying"; every other OID is "text".
std::string_view type_name_pub(int32_t oid);

}  // namespace kelm::sqltypes

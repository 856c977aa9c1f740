// PostgreSQL type names by type OID, as format_type and the emulated catalogue
// show them.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelm::pgcatalog {

// "boolean", "bigint", "smallint", "integer", "real", "double precision",
// "character varying"; every other OID is "text".
std::string_view type_name_pub(int32_t oid);

}  // namespace kelm::pgcatalog

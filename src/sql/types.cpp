/*
 * Maps an OID to its display name by scanning the shared table.
 */
#include "sql/types.h"

namespace kelm::sqltypes {

std::string_view type_name_pub(int32_t oid) {
  for (const TypeEntry& t : kCatalogTypes)
    if (t.oid == oid) return t.pub_name;
  return "text";
}

}  // namespace kelm::sqltypes

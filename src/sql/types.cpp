#include "sql/types.h"

namespace kelm::pgcatalog {

std::string_view type_name_pub(int32_t oid) {
  switch (oid) {
    case 16:
      return "boolean";
    case 20:
      return "bigint";
    case 21:
      return "smallint";
    case 23:
      return "integer";
    case 700:
      return "real";
    case 701:
      return "double precision";
    case 1043:
      return "character varying";
    default:
      return "text";
  }
}

}  // namespace kelm::pgcatalog

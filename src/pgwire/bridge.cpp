#include "pgwire/bridge.h"

namespace kelm::pgwire {

bool sql_engine_owns(std::string_view) {
  return false;
}

BridgeOutcome try_catalog_select(std::string_view sql, const std::shared_ptr<db::Db>&) {
  if (!sql_engine_owns(sql)) return {};
  return {};
}

std::optional<std::vector<json::value>> catalog_rows(std::string_view,
                                                     const std::shared_ptr<db::Db>&) {
  return std::nullopt;
}

}  // namespace kelm::pgwire

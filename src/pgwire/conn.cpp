#include "pgwire/conn.h"

#include <fmt/format.h>

namespace kelm::pgwire {

const Engine& default_engine() {
  static const Engine engine;
  return engine;
}

StmtResult Conn::run(std::string_view sql) const {
  try {
    return engine->execute(sql, db_name, db, read_only);
  } catch (const std::exception& e) {
    return err_msg("XX000", fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace kelm::pgwire

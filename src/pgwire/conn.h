// The state one PostgreSQL connection owns once it is past start-up, and the
// statement side the protocol handlers call (replaceable in tests).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pgwire/route.h"
#include "pgwire/typing.h"

namespace kelm::pgwire {

// What the protocol asks of the statement side.
struct Engine {
  StmtResult (*execute)(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only) = &execute_stmt;
};

// The real statement side.
const Engine& default_engine();

struct Conn {
  std::string db_name;         // the start-up parameter "database", empty when absent
  std::shared_ptr<db::Db> db;  // fixed at start-up; null when not open here
  bool read_only = false;
  const Engine* engine = &default_engine();
  std::map<std::string, Prepared, std::less<>> prepared;
  std::map<std::string, Portal, std::less<>> portals;
  // Set by a failed extended-protocol message or an unexpected message type;
  // cleared by Sync. While set, only Sync and Terminate are handled.
  bool skipping = false;

  // Runs one statement; an exception thrown anywhere inside becomes an
  // ErrorResponse of this statement, never the end of the process.
  StmtResult run(std::string_view sql) const;
};

}  // namespace kelm::pgwire

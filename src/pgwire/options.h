// Settings of the PostgreSQL endpoint, read once at start-up from the command
// line and the environment by the daemon and passed down to the listener.
#pragma once

#include <cstdint>
#include <string>

#include "common/statement_guard.h"

namespace kelm::pgwire {

struct Options {
  std::string host;         // the daemon's bind address text, as configured
  uint16_t port = 0;        // 0: the endpoint is not started
  bool read_only = false;   // KELMD_PG_READ_ONLY
  bool sql_engine = false;  // KELMD_SQL_ENGINE: the SQL evaluator answers collection SELECTs
  // KELMD_PG_STATEMENT_MEMORY and KELMD_PG_STATEMENT_TIMEOUT: what one
  // statement may hold and how long it may run.
  StatementLimits limits;
};

}  // namespace kelm::pgwire

// Settings of the PostgreSQL endpoint, read once at start-up from the command
// line and the environment by the daemon and passed down to the listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/statement_guard.h"

namespace kelm::pgwire {

// Bounds on input that has begun to arrive and is not whole yet. A connection
// between messages has no time limit.
struct InputLimits {
  // From connecting to the end of the start-up packet, and from the request
  // for the password to its end (KELMD_PG_STARTUP_TIMEOUT).
  std::chrono::seconds startup_timeout{10};
  // From a message's first byte to its last, plus one second for each whole
  // MiB that the message declares, so that a large one may come over a slow
  // link (KELMD_PG_MESSAGE_TIMEOUT).
  std::chrono::seconds message_timeout{10};
  // The bytes of unfinished input that all connections may hold together
  // (KELMD_PG_INPUT_MEMORY, in MiB).
  size_t memory = size_t{256} << 20;
};

struct Options {
  std::string host;         // the daemon's bind address text, as configured
  uint16_t port = 0;        // 0: the endpoint is not started
  bool read_only = false;   // KELMD_PG_READ_ONLY
  bool sql_engine = false;  // KELMD_SQL_ENGINE: the SQL evaluator answers collection SELECTs
  InputLimits input;
  // KELMD_PG_STATEMENT_MEMORY and KELMD_PG_STATEMENT_TIMEOUT: what one
  // statement may hold and how long it may run.
  StatementLimits limits;
};

}  // namespace kelm::pgwire

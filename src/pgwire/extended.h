// The extended query protocol: Parse, Bind, Describe, Execute, Close, Sync
// and Flush of one connection, each answered at once.
#pragma once

#include <string_view>

#include "pgwire/connection_state.h"

namespace kelm::pgwire {

// Handles one message of type P, B, D, E, C, S or H, appending its answer.
void handle_extended(Out& out, ConnectionState& state, char type, std::string_view body);

}  // namespace kelm::pgwire

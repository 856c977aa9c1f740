// The simple query protocol: one Query text holding any number of
// statements, each run in order and answered in text format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pgwire/connection_state.h"

namespace kelm::pgwire {

// The statements of a Query text: split at semicolons outside single-quoted
// literals, blank ones left out, each kept untrimmed.
std::vector<std::string_view> split_statements(std::string_view sql);

// Appends every answer of the Query (not the closing ReadyForQuery) to `out`.
// Never fails: a failing statement is answered with its ErrorResponse and
// ends the batch.
void run_simple_query(Out& out, std::string_view sql, ConnectionState& state);

// Appends RowDescription-less rows: one DataRow per row, text cells.
void put_text_rows(Out& out, std::span<const json::value> rows, std::span<const Col> columns);
void put_text_rows(Out& out, std::span<const NodeRef> rows, std::span<const Col> columns);

}  // namespace kelm::pgwire

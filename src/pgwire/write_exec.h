// Running translated writes against a database: each INSERT row, updated or
// deleted document is one storage write of its own. Nothing is
// transactional: a failure ends the statement with the writes before it
// kept. The only part of the endpoint that writes to the storage engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/node.h"
#include "pgwire/route.h"
#include "pgwire/translate.h"

namespace kelm::db {
class Db;
}

namespace kelm::pgwire {

// "r<microseconds><counter>-<row>": the id of the row at `row` of an INSERT
// that gives none. The counter is process-wide and taken atomically, so two
// ids never share a counter value.
std::string next_row_id(size_t row);

// Each adds the number of documents it wrote to `written`, also when it
// fails part-way.
StmtResult run_insert(Stmt::Insert& ins, db::Db& db, uint64_t& written);
StmtResult run_update(Stmt::Update& up, db::Db& db, uint64_t& written);
StmtResult run_delete(Stmt::Delete& del, db::Db& db, uint64_t& written);

// Writes the next version of a current document: its data (an empty object
// when it is no object) with the assignments applied in order, no causes and
// no validity window. Nothing when the document is no longer current; throws
// the storage engine's error when the current version cannot be read or the
// write fails.
std::optional<store::Node> update_document(
    db::Db& db, std::string_view coll, std::string_view id,
    const std::vector<std::pair<std::string, json::value>>& assignments);

// "{} (translated to KELMQL: {})", SQLSTATE 42601: a query-language failure of
// translated text.
ErrorResponse kelmql_failed(std::string_view message, std::string_view kelmql);

}  // namespace kelm::pgwire

// What one PostgreSQL connection keeps once it is past start-up (its
// database, prepared statements, portals and routing's Session), and the
// table of statement operations the protocol handlers call, which tests
// replace.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pgwire/route.h"
#include "pgwire/typing.h"

namespace kelm::pgwire {

// Parse's check of a statement's probe text: the translator's refusal, or
// none when the statement can run.
std::optional<std::string> parse_refusal(std::string_view probe);

// What the protocol asks of the statement side: a table of functions, so
// that tests can put fakes in.
struct StatementOps {
  StmtResult (*execute)(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only,
                        Session& session) = &execute_stmt;
  std::optional<std::string> (*refusal)(std::string_view probe) = &parse_refusal;
  std::vector<int32_t> (*param_oids)(std::string_view sql, std::span<const int32_t> declared,
                                     const std::shared_ptr<db::Db>& db) = &infer_param_oids;
  std::optional<Shape> (*shape)(std::string_view sql, size_t param_count,
                                const std::shared_ptr<db::Db>& db,
                                StatementGuard* guard) = &statement_shape;
};

// The real statement operations.
const StatementOps& default_statement_ops();

// Owned by its Connection and used by one thread at a time: the connection's
// loop, or the statement pool while the loop waits for it.
struct ConnectionState {
  std::string db_name;         // the start-up parameter "database", empty when absent
  std::shared_ptr<db::Db> db;  // fixed at start-up; null when not open here
  bool read_only = false;
  const StatementOps* ops = &default_statement_ops();
  std::map<std::string, Prepared, std::less<>> prepared;
  std::map<std::string, Portal, std::less<>> portals;
  // Set by a failed extended-protocol message or an unexpected message type;
  // cleared by Sync. While set, only Sync and Terminate are handled.
  bool skipping = false;
  // What routing keeps from one statement to the next.
  Session session;
  // What each statement may use; the driver's flag that the client has left.
  StatementLimits limits;
  const std::atomic<bool>* client_gone = nullptr;

  // Runs one statement, appending the notices it raised to `out`; an
  // exception thrown anywhere inside becomes an ErrorResponse of this
  // statement, never the end of the connection or the process.
  StmtResult run(Out& out, std::string_view sql);
  // The transaction status ReadyForQuery reports: 'T' inside a BEGIN block,
  // 'I' outside. A failed statement leaves a block open and usable (each
  // statement stands alone), so the failed-block status is never reported.
  char status() const { return session.in_block ? 'T' : 'I'; }
  // The statement's result shape, computed on first use and kept; finding it
  // may run the statement, within the same bounds as running it.
  const std::optional<Shape>& shape_of(Prepared& p) const;
};

}  // namespace kelm::pgwire

// Statement routing: runs one SQL statement of a connection and answers with
// its result or with a finished ErrorResponse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/statement_guard.h"
#include "pgwire/db_resolver.h"
#include "pgwire/literal_template.h"
#include "pgwire/messages.h"

namespace kelm::db {
class Db;
}

namespace kelm::pgwire {

using StmtResult = std::variant<Executed, ErrorResponse>;

struct Classified;

// Takes a SELECT's rows as they are read, for a protocol that sends them on
// before the statement ends. add() may throw to stop the statement.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Before the first row: the statement's own column list (may be empty:
  // the rows' keys then make the columns).
  virtual void begin(const std::vector<Col>& columns) = 0;
  virtual void add(json::value&& row) = 0;
  // A row as the node it is made from (Executed::nodes says how it reads).
  virtual void add(NodeRef&& row) = 0;
};

// What routing keeps for one connection from one statement to the next. The
// connection owns it and hands the same one to every execute_stmt call; it is
// never shared between connections, so it needs no lock.
struct Session {
  // A BEGIN was accepted and no COMMIT or ROLLBACK has ended it yet.
  bool in_block = false;
  // Rows written since that BEGIN. Writes take effect at once, so a ROLLBACK
  // after any is answered with a warning that they stay.
  uint64_t written_in_block = 0;
  // Finished NoticeResponse messages for the statement just run: the caller
  // sends them before the statement's answer and then clears the list.
  std::vector<std::string> notices;
  // The bounds of the statement being run, set by the connection's driver;
  // null where nothing bounds it (tests, tools).
  StatementGuard* guard = nullptr;
  // Told after each statement that wrote rows; null where nobody listens
  // (tests, tools).
  const DbResolver* registry = nullptr;
  // Sends finished messages to the client at once and clears them, blocking
  // until they are written; throws when the client is gone. Empty: the answer
  // is kept whole until the statement ends.
  std::function<void(std::string&)> send_now;
  // Where a SELECT whose rows need no gathering (no ORDER BY, grouping or
  // DISTINCT above them) puts its rows; null: in Executed::rows. Set by the
  // protocol for the statement it runs.
  RowSink* rows_out = nullptr;
  // The caller reads a SELECT's rows from Executed::nodes when the
  // statement gives them so (see there).
  bool node_rows = false;
  // The classification of the text the quick check or a run looked at last,
  // and that text: the next quick check or run of that exact text takes it,
  // so a statement is classified and translated once. A read or a fixed
  // answer stays for as long as the same text comes again; anything else is
  // dropped once it runs.
  std::string classified_sql;
  std::shared_ptr<Classified> classified;
  // The last read sent twice in a row with other plain literals, kept to
  // take the next such text without translating it (see LiteralTemplate);
  // and whether the statement of `classified_sql` was found unfit for one.
  std::unique_ptr<LiteralTemplate> literal_template;
  bool no_literal_template = false;
};

// `sql` is one statement as the client sent it (parameters already put in);
// `db_name` is the database the connection asked for (empty when none), used
// only in the error for a missing database; `db` is null when that database
// is not open here. Runs synchronously on the caller's thread.
StmtResult execute_stmt(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only, Session& session);
// The same for a caller without session state (each call a fresh session).
StmtResult execute_stmt(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only);

// Whether `sql` is answered at once: a fixed answer, a transaction word, a
// read by _id or of the first few ids, or a one-row INSERT. Such a
// statement may run where waiting would hold others up; anything else may
// take long. Keeps the classification in `session` for the statement's run.
bool is_quick_statement(std::string_view sql, Session& session);

// The EXPLAIN answer: one text column "QUERY PLAN", one row per line.
Executed plan_result(const std::vector<std::string>& lines);
// 3D000 for a statement that needs a database the connection does not have.
ErrorResponse no_db(std::string_view db_name);

}  // namespace kelm::pgwire

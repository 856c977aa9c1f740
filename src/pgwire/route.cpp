#include "pgwire/route.h"

#include <fmt/format.h>

#include "common/quote.h"
#include "common/unicode.h"
#include "engine/db.h"
#include "kelmql/executor.h"
#include "kelmql/parser.h"
#include "kelmql/rows.h"
#include "pgwire/bridge.h"
#include "pgwire/classify.h"
#include "pgwire/sqlstate.h"
#include "pgwire/translate.h"
#include "pgwire/write_exec.h"

namespace kelm::pgwire {

namespace {

constexpr std::string_view kActualRows =
    "KELM reports ACTUAL rows, never estimates: it has no statistics to estimate from, and a "
    "guess printed as a number is worse than the truth.";

bool white_space_at(std::string_view text, size_t i) {
  if (i >= text.size()) return false;
  return unicode::is_white_space(unicode::next_code_point_fast(text, i));
}

// The statement behind EXPLAIN and its options, or nothing when `sql` is no
// EXPLAIN ("EXPLAIN" or "explain", white space, a statement).
std::optional<std::string_view> explain_target(std::string_view sql) {
  std::string_view t = unicode::trim(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  t = unicode::trim(t);
  if (t.size() <= 7) return std::nullopt;
  const std::string_view head = t.substr(0, 7);
  if ((head != "EXPLAIN" && head != "explain") || !white_space_at(t, 7)) return std::nullopt;
  std::string_view rest = t.substr(7);
  for (;;) {
    rest = unicode::trim(rest);  // the end was trimmed already; this drops leading space
    bool dropped = false;
    for (std::string_view opt : {"analyze", "analyse", "verbose"}) {
      if (starts_with_ci(rest, opt) && (rest.size() == 7 || white_space_at(rest, 7))) {
        rest.remove_prefix(7);
        dropped = true;
        break;
      }
    }
    if (!dropped) return rest;
  }
}

StmtResult explain(std::string_view stmt, const std::shared_ptr<db::Db>& db,
                   StatementGuard* guard) {
  Classified c = classify(stmt);
  std::vector<std::string> lines;
  switch (c.path) {
    case Classified::Path::Unreadable:
      return err_msg(kFeatureNotSupported, c.message);
    case Classified::Path::Evaluator: {
      // The plan's figures are those of a real run, bounded like any other.
      BridgeOutcome b = run_evaluator(*c.select, db, guard);
      if (b.kind == BridgeOutcome::Kind::Failed) return std::move(b.error);
      lines = std::move(b.plan_lines);
      if (b.row_budget)
        lines.push_back(
            fmt::format("Row budget: {} — the join was allowed to stop once this many rows existed",
                        *b.row_budget));
      lines.emplace_back(kActualRows);
      break;
    }
    case Classified::Path::Refused:
      lines = {fmt::format("cannot be executed: {}", c.message)};
      break;
    case Classified::Path::Read:
    case Classified::Path::Write:
    case Classified::Path::Fixed:
      lines = {
          "KELMQL path — this statement is translated to KELMQL and executed by the storage "
          "engine, not by the SQL evaluator.",
          "No plan is reported, because the SQL evaluator is not what runs it. Reporting one "
          "would describe a pipeline that never executed.",
          "The SQL evaluator (joins, CASE, scalar functions, a hash-join planner) currently "
          "serves catalogue queries."};
      break;
  }
  return plan_result(lines);
}

Executed select_result(std::vector<json::value> rows, std::vector<Col> columns) {
  return Executed{std::move(rows), std::move(columns), "SELECT", true, true};
}

// The error of a failed KELMQL read: a passed budget or a stop keeps its
// own SQLSTATE, anything else is the query's.
ErrorResponse select_failed(const Error& e, std::string_view kelmql) {
  if (e.kind() == ErrorKind::OverBudget || e.kind() == ErrorKind::Cancelled)
    return err_msg(sqlstate_of(e.kind()), e.what());
  return kelmql_failed(e.what(), kelmql);
}

StmtResult run_select(const Stmt::Select& sel, const std::optional<kelmql::Query>& query,
                      std::string_view db_name, const std::shared_ptr<db::Db>& db,
                      Session& session) {
  if (query) {
    if (auto rows = catalog_rows(query->collection, db)) {
      try {
        return select_result(kelmql::query_rows(*query, std::move(*rows)), sel.columns);
      } catch (const Error& e) {
        return err_msg(kSyntaxError, e.what());
      }
    }
  }
  if (!db) return no_db(db_name);
  try {
    // Rows are read only by the statement's own columns when it names them:
    // a row is then the node itself for a caller that reads nodes, else an
    // object of just those keys.
    const bool by_columns = query && !query->aggregate && !sel.columns.empty();
    if (query && session.rows_out && kelmql::streams(*query)) {
      session.rows_out->begin(sel.columns);
      kelmql::execute_each(*db, *query, session.guard, [&](kelmql::NodeRef&& node) {
        if (by_columns) {
          session.rows_out->add(std::move(node));
        } else {
          session.rows_out->add(kelmql::node_to_json(std::move(node)));
        }
      });
      Executed e = select_result({}, sel.columns);
      e.streamed = true;
      return e;
    }
    if (by_columns) {
      std::vector<kelmql::NodeRef> nodes = kelmql::execute_nodes(*db, *query, session.guard);
      Executed e = select_result({}, sel.columns);
      if (session.node_rows) {
        e.nodes = std::move(nodes);
      } else {
        std::vector<std::string_view> keys;
        keys.reserve(e.columns.size());
        for (const Col& c : e.columns) keys.push_back(c.source);
        e.rows.reserve(nodes.size());
        for (const kelmql::NodeRef& node : nodes)
          e.rows.push_back(kelmql::node_to_json_keys(*node, keys));
      }
      return e;
    }
    // A text that did not parse is run all the same, so the error is the
    // query language's own.
    std::vector<json::value> rows = query ? kelmql::execute(*db, *query, session.guard)
                                          : kelmql::execute(*db, sel.kelmql, session.guard);
    return select_result(std::move(rows), sel.columns);
  } catch (const Error& e) {
    return select_failed(e, sel.kelmql);
  }
}

Executed scalar_result(const Stmt::Scalar& sc) {
  json::object row;
  std::vector<Col> columns;
  for (size_t i = 0; i < sc.names.size() && i < sc.values.size(); ++i) {
    row[sc.names[i]] = sc.values[i];
  }
  for (const std::string& name : sc.names) columns.push_back({name, name});
  std::vector<json::value> rows;
  rows.emplace_back(std::move(row));
  return select_result(std::move(rows), std::move(columns));
}

Executed noop_result(const Stmt::Noop& noop, Session& session) {
  switch (noop.txn) {
    case TxnWord::Begin:
      // A BEGIN inside a block keeps the block's count: a ROLLBACK would
      // still have been expected to undo those writes.
      if (!session.in_block) session.written_in_block = 0;
      session.in_block = true;
      break;
    case TxnWord::Rollback:
      if (session.in_block && session.written_in_block > 0)
        session.notices.push_back(notice_msg(
            "WARNING", kWarning,
            fmt::format("ROLLBACK did not undo anything: the {} row(s) written since BEGIN were "
                        "applied when their statements ran and stay stored — every statement on "
                        "this endpoint takes effect at once",
                        session.written_in_block)));
      [[fallthrough]];
    case TxnWord::Commit:
      session.in_block = false;
      session.written_in_block = 0;
      break;
    case TxnWord::None:
      break;
  }
  return Executed{{}, {}, noop.tag.empty() ? "SELECT 0" : noop.tag, false, false};
}

Executed fixed_result(const Stmt& stmt, Session& session) {
  if (auto* sc = std::get_if<Stmt::Scalar>(&stmt.v)) return scalar_result(*sc);
  return noop_result(std::get<Stmt::Noop>(stmt.v), session);
}

// Writes need a database, write permission and a finished start-up scan.
std::optional<ErrorResponse> write_refusal(std::string_view db_name,
                                           const std::shared_ptr<db::Db>& db, bool read_only) {
  if (!db) return no_db(db_name);
  if (read_only)
    return err_msg(kReadOnlyTransaction,
                   "this endpoint is running read-only (KELMD_PG_READ_ONLY=1). Writes are "
                   "implemented but disabled on this server — unset the flag to allow them.");
  if (!db->is_ready()) return err_msg(kCannotConnectNow, db::NotReady().what());
  return std::nullopt;
}

// Counts a statement's rows for the open block and, when it wrote any, has
// the database's live queries re-run: once per statement, after its last row,
// also when it failed part-way.
void after_write(std::string_view db_name, const db::Db& db, uint64_t written, Session& session) {
  if (session.in_block) session.written_in_block += written;
  if (written > 0 && session.registry != nullptr) session.registry->wrote(db_name, db);
}

template <typename W, typename Run>
StmtResult run_write(W& w, std::string_view db_name, const std::shared_ptr<db::Db>& db,
                     bool read_only, Session& session, Run run) {
  if (auto refused = write_refusal(db_name, db, read_only)) return std::move(*refused);
  uint64_t written = 0;
  StmtResult result;
  try {
    result = run(w, *db, written);
  } catch (...) {
    after_write(db_name, *db, written, session);
    throw;
  }
  after_write(db_name, *db, written, session);
  return result;
}

}  // namespace

Executed plan_result(const std::vector<std::string>& lines) {
  Executed e;
  for (const std::string& line : lines) {
    json::object row;
    row["QUERY PLAN"] = line;
    e.rows.emplace_back(std::move(row));
  }
  e.columns.push_back({"QUERY PLAN", "QUERY PLAN"});
  e.tag = "EXPLAIN";
  e.returns_rows = true;
  e.count_in_tag = false;
  return e;
}

ErrorResponse no_db(std::string_view db_name) {
  return err_msg(kInvalidCatalogName,
                 fmt::format("database {} is not open on this server — create it first "
                             "(POST /v1/databases), or connect with -d <name>",
                             quote_debug(db_name)));
}

namespace {

// The longest text whose classification a session keeps.
constexpr size_t kKeptTextLimit = 2048;

// Whether running a classification leaves it as it was, so that the same
// text sent again can run from it: a read or a fixed answer. The
// translation depends on the text alone.
bool reusable(const Classified& c) {
  return c.path == Classified::Path::Read || c.path == Classified::Path::Fixed;
}

// The session's classification of `sql`, made now when it holds none for
// that text, and kept for the text's next run when the text is not long.
std::shared_ptr<Classified> classification(std::string_view sql, Session& session) {
  if (session.classified && session.classified_sql == sql) return session.classified;
  if (sql.size() > kKeptTextLimit) {
    session.classified.reset();
    return std::make_shared<Classified>(classify(sql));
  }
  auto keep = [&](std::shared_ptr<Classified> c, bool no_template) {
    session.classified_sql.assign(sql);
    session.classified = std::move(c);
    session.no_literal_template = no_template;
    return session.classified;
  };
  if (session.literal_template && session.literal_template->apply(sql))
    return keep(session.literal_template->classified(), false);
  auto c = std::make_shared<Classified>(classify(sql));
  // The statement before this one again, with other literals: kept as a
  // template when it can be one, and tried once.
  const bool again = session.classified && same_but_plain_literals(session.classified_sql, sql);
  if (!again) return keep(std::move(c), false);
  if (session.no_literal_template) return keep(std::move(c), true);
  std::unique_ptr<LiteralTemplate> t = LiteralTemplate::make(sql, *c);
  if (!t) return keep(std::move(c), true);
  session.literal_template = std::move(t);
  return keep(session.literal_template->classified(), false);
}

}  // namespace

bool is_quick_statement(std::string_view sql, Session& session) {
  // Long texts take long to translate, and are never one of these.
  if (sql.size() > kKeptTextLimit || explain_target(sql)) return false;
  return is_quick(*classification(sql, session));
}

StmtResult execute_stmt(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only, Session& session) {
  if (auto target = explain_target(sql)) return explain(*target, db, session.guard);
  std::shared_ptr<Classified> kept = classification(sql, session);
  // A statement sent again and again (a prepared one without parameters, a
  // poll) is classified once; a classification that running may change is
  // used once.
  if (reusable(*kept)) {
    const Classified& c = *kept;
    if (c.path == Classified::Path::Read)
      return run_select(std::get<Stmt::Select>(c.stmt->v), c.query, db_name, db, session);
    return fixed_result(*c.stmt, session);
  }
  session.classified.reset();
  Classified c = std::move(*kept);
  switch (c.path) {
    case Classified::Path::Evaluator: {
      BridgeOutcome b = run_evaluator(*c.select, db, session.guard);
      if (b.kind == BridgeOutcome::Kind::Failed) return std::move(b.error);
      return std::move(b.executed);
    }
    case Classified::Path::Unreadable:
    case Classified::Path::Refused:
      return err_msg(kFeatureNotSupported, c.message);
    case Classified::Path::Read:  // run above, as reusable
    case Classified::Path::Write:
    case Classified::Path::Fixed:
      break;
  }
  Stmt& stmt = *c.stmt;
  if (auto* ins = std::get_if<Stmt::Insert>(&stmt.v))
    return run_write(*ins, db_name, db, read_only, session, run_insert);
  if (auto* up = std::get_if<Stmt::Update>(&stmt.v))
    return run_write(*up, db_name, db, read_only, session, run_update);
  if (auto* del = std::get_if<Stmt::Delete>(&stmt.v))
    return run_write(*del, db_name, db, read_only, session, run_delete);
  return fixed_result(stmt, session);
}

StmtResult execute_stmt(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only) {
  Session session;
  return execute_stmt(sql, db_name, db, read_only, session);
}

}  // namespace kelm::pgwire

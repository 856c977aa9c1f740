/*
 * Runs statements through the replaceable operations table, turning what they throw into error
 * answers, and works out a prepared statement's result shape on first use. Both put a
 * StatementGuard built from the connection's limits and client_gone around the work.
 */
#include "pgwire/connection_state.h"

#include <fmt/format.h>

#include "pgwire/classify.h"
#include "pgwire/sqlstate.h"

namespace kelm::pgwire {

std::optional<std::string> parse_refusal(std::string_view probe) {
  Classified c = classify(probe);
  if (c.path == Classified::Path::Refused) return c.message;
  // A catalogue query the evaluator cannot read is refused when it runs, but
  // Parse accepts it when the translation does.
  if (c.path == Classified::Path::Unreadable) return c.refusal;
  return std::nullopt;
}

const std::optional<Shape>& ConnectionState::shape_of(Prepared& p) const {
  // The flag is separate because an empty shape is also a valid answer. It stays false if the
  // operation throws, so the next call tries again.
  if (!p.shape_computed) {
    StatementGuard guard(limits, client_gone);
    p.shape = ops->shape(p.sql, p.param_oids.size(), db, &guard);
    p.shape_computed = true;
  }
  return p.shape;
}

const StatementOps& default_statement_ops() {
  static const StatementOps ops;
  return ops;
}

StmtResult ConnectionState::run(Out& out, std::string_view sql) {
  StmtResult r;
  StatementGuard guard(limits, client_gone);
  session.guard = &guard;
  try {
    r = ops->execute(sql, db_name, db, read_only, session);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::OverBudget || e.kind() == ErrorKind::Cancelled) {
      r = err_msg(sqlstate_of(e.kind()), e.what());
    } else {
      r = err_msg(kInternalError, fmt::format("internal error: {}", e.what()));
    }
  } catch (const std::exception& e) {
    r = err_msg(kInternalError, fmt::format("internal error: {}", e.what()));
  }
  // The guard dies with this call, so the session must not keep its address.
  session.guard = nullptr;
  for (const auto& n : session.notices) out.append(n);
  session.notices.clear();
  return r;
}

}  // namespace kelm::pgwire

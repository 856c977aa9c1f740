/*
 * Links the protocol handlers to the statement side: it runs statements, fetches the result shapes
 * of prepared ones and finds the refusal message for a probe text. Errors thrown while a statement
 * runs become error results here.
 */
#include "pgwire/conn.h"

#include <fmt/format.h>

#include "pgwire/bridge.h"
#include "pgwire/sqlstate.h"
#include "pgwire/translate.h"

namespace kelm::pgwire {

std::optional<std::string> parse_refusal(std::string_view probe) {
  if (translate_if_not_evaluator(probe)) return std::nullopt;
  if (sql_engine_owns(probe)) return std::nullopt;
  try {
    translate(probe);
    return std::nullopt;
  } catch (const Error& e) {
    return e.message();
  }
}

const std::optional<Shape>& Conn::shape_of(Prepared& p) const {
  if (!p.shape_computed) {
    p.shape = engine->shape(p.sql, p.param_oids.size(), db);
    // Set only after the engine returns, so a shape call that throws is tried again next time.
    p.shape_computed = true;
  }
  return p.shape;
}

const Engine& default_engine() {
  static const Engine engine;
  return engine;
}

StmtResult Conn::run(Out& out, std::string_view sql) {
  StmtResult r;
  StatementGuard guard(limits, client_gone);
  route.guard = &guard;
  try {
    r = engine->execute(sql, db_name, db, read_only, route);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::OverBudget || e.kind() == ErrorKind::Cancelled) {
      r = err_msg(sqlstate_of(e.kind()), e.what());
    } else {
      r = err_msg("XX000", fmt::format("internal error: {}", e.what()));
    }
  } catch (const std::exception& e) {
    r = err_msg("XX000", fmt::format("internal error: {}", e.what()));
  }
  // The guard lives on this stack frame, so the pointer to it is cleared before returning.
  route.guard = nullptr;
  // Notices are appended for a failed statement too, then cleared so that the next one does not
  // repeat them.
  for (const auto& n : route.notices) out.append(n);
  route.notices.clear();
  return r;
}

}  // namespace kelm::pgwire

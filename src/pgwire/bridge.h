// The SQL evaluator's side of routing: which statements the evaluator owns
// (catalogue queries always, collection SELECTs when it is switched on for
// them), and running them over a resolver that answers catalogue relations
// from the emulated catalogue and every other name with one KELMQL read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/statement_guard.h"
#include "pgwire/messages.h"
#include "pgwire/translate.h"

namespace kelm::db {
class Db;
}

namespace kelm::pgwire {

struct BridgeOutcome {
  enum class Kind : uint8_t { Declined, Failed, Answered };
  Kind kind = Kind::Declined;
  ErrorResponse error;                  // Failed
  Executed executed;                    // Answered
  std::vector<std::string> plan_lines;  // Answered: the evaluator's plan, rendered for EXPLAIN
  std::optional<uint64_t> row_budget;   // Answered: the rows the last join was allowed to stop at
};

// Whether the evaluator also answers SELECTs over collections. Set once at
// start-up from the endpoint's options; off until then.
void set_sql_engine_for_collections(bool on);
bool sql_engine_for_collections();

// Whether the SQL evaluator answers this statement.
bool sql_engine_owns(std::string_view sql);

// The translation of a statement that the evaluator cannot own, told
// without parsing it as evaluator SQL: with the evaluator off for collections,
// a text that names no catalogue relation and translates is never the
// evaluator's. Nothing when this cannot tell; ask sql_engine_owns or
// try_catalog_select then. The common statement runs one parse, not three.
std::optional<Stmt> translate_if_not_evaluator(std::string_view sql);

// Runs a statement the evaluator owns; Declined for every other one.
// `guard` bounds it when given: passing it fails the statement with 54000 or 57014.
BridgeOutcome try_catalog_select(std::string_view sql, const std::shared_ptr<db::Db>& db,
                                 StatementGuard* guard = nullptr);

// The KELMQL string literal of a text.
std::string kelmql_string(std::string_view text);

// The rows of an emulated catalogue relation (pg_catalog, information_schema)
// for the connection's database, which may be absent; nothing when the name
// is no catalogue relation.
std::optional<std::vector<json::value>> catalog_rows(std::string_view name,
                                                     const std::shared_ptr<db::Db>& db);

}  // namespace kelm::pgwire

// The SQL evaluator's side of routing: running a statement the evaluator owns
// (the classifier decides which: catalogue queries always, collection SELECTs
// when it is switched on for them) over a resolver that answers catalogue
// relations from the emulated catalogue and every other name with one KELMQL
// read.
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
#include "sql/ast.h"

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

// Whether the SQL evaluator answers this statement (the classifier's word).
bool sql_engine_owns(std::string_view sql);

// Runs the evaluator's parse of a statement it owns. `guard` bounds it when
// given: passing it fails the statement with 54000 or 57014.
BridgeOutcome run_evaluator(const sqlselect::Select& select, const std::shared_ptr<db::Db>& db,
                            StatementGuard* guard = nullptr);

// Classifies a text and runs it when the evaluator owns it: Failed for a
// catalogue query the evaluator's parser cannot read, Declined for every
// statement the evaluator does not own.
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

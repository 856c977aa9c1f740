// Translation of one SQL statement text into what the endpoint runs: a query
// text for the query language, a write plan for the storage engine, a fixed
// answer, or a refusal (Refused, SQLSTATE 0A000) that says why. Purely
// textual: no syntax tree, no database, no state; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "pgwire/messages.h"
#include "pgwire/text.h"

namespace kelm::pgwire {

// One row of an INSERT's VALUES list.
struct InsertRow {
  std::optional<std::string> id;  // none: routing generates one
  json::object doc;               // the other columns, in column order
  std::vector<std::string> caused_by;
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_to;
};

// RETURNING of a write. `present` with no columns is `RETURNING *`: whole
// documents are returned.
struct Returning {
  bool present = false;
  std::vector<Col> columns;
};

// A transaction word accepted as a no-op; routing keeps its session state by it.
enum class TxnWord : uint8_t { None, Begin, Commit, Rollback };

struct Stmt {
  // A SELECT in query-language form; no columns for `SELECT *` (they come
  // from the rows).
  struct Select {
    std::string kelmql;
    std::vector<Col> columns;
  };
  struct Insert {
    std::string collection;
    std::vector<InsertRow> rows;
    Returning returning;
  };
  // Assignments apply in written order; `select` is the query text that
  // picks the documents to update.
  struct Update {
    std::string collection;
    std::vector<std::pair<std::string, json::value>> assignments;
    std::string select;
    Returning returning;
  };
  struct Delete {
    std::string collection;
    std::string select;
    Returning returning;
  };
  // A fixed one-row answer of text cells.
  struct Scalar {
    std::vector<std::string> names;
    std::vector<std::string> values;
  };
  // Accepted and not executed; an empty tag answers "SELECT 0".
  struct Noop {
    std::string tag;
    TxnWord txn = TxnWord::None;
  };

  std::variant<Select, Insert, Update, Delete, Scalar, Noop> v;
};

// Normalises and classifies one statement. Throws Refused.
Stmt translate(std::string_view sql);

// Whether a translated write returns rows (RETURNING was found in the same
// normalised text the translation read).
bool wants_returning(const Stmt& stmt);

}  // namespace kelm::pgwire

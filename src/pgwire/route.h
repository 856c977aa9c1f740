// Statement routing: runs one SQL statement of a connection and answers with
// its result or with a finished ErrorResponse.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "pgwire/messages.h"

namespace kelm::db {
class Db;
}

namespace kelm::pgwire {

using StmtResult = std::variant<Executed, ErrorResponse>;

// `sql` is one statement as the client sent it (parameters already put in);
// `db_name` is the database the connection asked for (empty when none), used
// only in the error for a missing database; `db` is null when that database
// is not open here. Runs synchronously on the caller's thread.
StmtResult execute_stmt(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only);

}  // namespace kelm::pgwire

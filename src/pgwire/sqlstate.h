// The one table from error kinds to SQLSTATE codes for the PostgreSQL
// endpoint, beside the HTTP table in server/error_status.h. Errors that carry
// a SQLSTATE of their own (the SQL evaluator's) keep it; the rest of the
// system's failures are answered through this table.
#pragma once

#include <string_view>

#include "common/error.h"

namespace kelm::pgwire {

constexpr std::string_view sqlstate_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return "42601";  // syntax_error: a query the endpoint handed on was refused
    case ErrorKind::NotFound:
      return "3D000";  // invalid_catalog_name: no such database
    case ErrorKind::Refused:
      return "25006";  // read_only_sql_transaction
    case ErrorKind::Unauthorized:
      return "28P01";          // invalid_password
    case ErrorKind::OverBudget:
      return "54000";  // program_limit_exceeded
    case ErrorKind::Cancelled:
      return "57014";          // query_canceled
    case ErrorKind::NotReady:  // a write that failed, to the client
    case ErrorKind::Storage:
    case ErrorKind::Internal:
      return "XX000";  // internal_error
  }
  return "XX000";
}

}  // namespace kelm::pgwire

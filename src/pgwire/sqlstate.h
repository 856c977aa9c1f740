// Every SQLSTATE the PostgreSQL endpoint writes, by name, and the one table
// from error kinds to SQLSTATE codes, beside the HTTP table in
// server/error_status.h. Errors that carry a SQLSTATE of their own (the SQL
// evaluator's) keep it; the rest of the system's failures are answered
// through this table.
#pragma once

#include <string_view>

#include "common/error.h"

namespace kelm::pgwire {

// A warning: ROLLBACK could not undo the writes of its block.
inline constexpr std::string_view kWarning = "01000";
// The client spoke the protocol wrongly: a malformed or unexpected message.
inline constexpr std::string_view kProtocolViolation = "08P01";
// A statement or a protocol version this endpoint does not implement.
inline constexpr std::string_view kFeatureNotSupported = "0A000";
// A value that cannot be written in the binary form of its column's type.
inline constexpr std::string_view kInvalidBinaryRepresentation = "22P03";
// A write while the endpoint runs read-only.
inline constexpr std::string_view kReadOnlyTransaction = "25006";
inline constexpr std::string_view kNoSuchStatement = "26000";
inline constexpr std::string_view kInvalidAuthorization = "28000";
inline constexpr std::string_view kInvalidPassword = "28P01";
inline constexpr std::string_view kNoSuchPortal = "34000";
// No such database open on this server.
inline constexpr std::string_view kInvalidCatalogName = "3D000";
// A query the endpoint handed on was refused, or the evaluator failed.
inline constexpr std::string_view kSyntaxError = "42601";
// A streamed row whose value does not fit the type its column was sent as.
inline constexpr std::string_view kDatatypeMismatch = "42804";
// The unfinished input of all connections would pass its budget.
inline constexpr std::string_view kOutOfMemory = "53200";
inline constexpr std::string_view kProgramLimitExceeded = "54000";
inline constexpr std::string_view kQueryCanceled = "57014";
// The database is still scanning its files at start-up.
inline constexpr std::string_view kCannotConnectNow = "57P03";
inline constexpr std::string_view kInternalError = "XX000";

constexpr std::string_view sqlstate_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return kSyntaxError;
    case ErrorKind::NotFound:
      return kInvalidCatalogName;
    case ErrorKind::Refused:
      return kReadOnlyTransaction;
    case ErrorKind::Unauthorized:
      return kInvalidPassword;
    case ErrorKind::OverBudget:
      return kProgramLimitExceeded;
    case ErrorKind::Cancelled:
      return kQueryCanceled;
    case ErrorKind::NotReady:  // a write that failed, to the client
    case ErrorKind::Storage:
    case ErrorKind::Internal:
      return kInternalError;
  }
  return kInternalError;
}

}  // namespace kelm::pgwire

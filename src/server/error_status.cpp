/*
 * Maps an error's kind to a status and wraps its message as a JSON answer.
 */
#include "server/error_status.h"

namespace kelm::server {

unsigned http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput:
      return 400;
    case ErrorKind::Unauthorized:
      return 401;
    case ErrorKind::Refused:
      return 403;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::NotReady:
    case ErrorKind::Cancelled:
      return 503;
    case ErrorKind::OverBudget:
      return 413;
    case ErrorKind::Storage:
    case ErrorKind::Internal:
      return 500;
  }
  // The switch has no default; a value outside the listed kinds ends here as 500.
  return 500;
}

Response error_response(const Error& e) {
  return err(http_status(e.kind()), e.message());
}

}  // namespace kelm::server

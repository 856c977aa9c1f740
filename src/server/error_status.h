// The one table from error kinds to HTTP statuses, and the JSON error answer
// built from it. A route that answers some failure differently says so where
// it catches it.
#pragma once

#include "common/error.h"
#include "server/http.h"

namespace kelm::server {

unsigned http_status(ErrorKind kind);

// {"error": <outermost message>} with the status of the error's kind.
Response error_response(const Error& e);

}  // namespace kelm::server

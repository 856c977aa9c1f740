// The route table and its matcher. A pattern is split into segments; a
// segment ":x" matches any one path segment and hands it to the handler
// percent-decoded, every other segment matches literally and case-sensitively.
// A path that no route serves gets an empty 404; a path that is served for
// other methods gets an empty 405 with an `allow` header. Every GET route also
// answers HEAD.
//
// Thread safety: built once before serving, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/decimal.h"
#include "server/http.h"

namespace kelm::server {

// Where a route's handler runs. Short handlers run on the connection's own
// loop; handlers that can take long (a query over a whole collection, a
// verification, a flush, opening a database) run on the shared workers, so
// they never hold up the other connections of that loop.
enum class RunOn { Loop, Workers };

class Router {
 public:
  // Registers `handler` for `method` ("GET", "POST", "DELETE") and `pattern`
  // ("/v1/databases/:name"), callable as `access` says. Parameters that
  // is_numeric_param names must parse as unsigned 64-bit numbers, else the
  // request is refused with 400.
  void add(std::string_view method, std::string_view pattern, Handler handler, Access access,
           RunOn run_on = RunOn::Loop);

  struct Match {
    enum class Kind { Found, NotFound, MethodNotAllowed, BadParam };
    Kind kind = Kind::NotFound;
    Handler handler = nullptr;
    Access access = Access::Token;
    RunOn run_on = RunOn::Loop;
    std::vector<std::string> params;  // decoded, in pattern order
    std::string allow;                // for MethodNotAllowed
    std::string error;                // for BadParam: the description after "Invalid URL: "
  };

  // `path` is the request target without its query string, undecoded.
  // `method` is the request's method text; HEAD matches GET routes.
  Match match(std::string_view method, std::string_view path) const;

  size_t size() const { return routes_.size(); }

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool param = false;
    bool numeric = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    Access access;
    RunOn run_on;
  };

  std::vector<Route> routes_;
};

// Percent-decoding; a "%" not followed by two hexadecimal digits is kept as
// it is. Query strings read "+" as a blank, paths never do.
std::string percent_decode(std::string_view text, bool plus_is_blank);
// One path segment: "+" stays "+".
std::string percent_decode_segment(std::string_view segment);

// Parameter names whose values are unsigned 64-bit numbers.
bool is_numeric_param(std::string_view name);

}  // namespace kelm::server

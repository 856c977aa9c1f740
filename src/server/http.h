// What a route handler sees and returns: the request context (the Manager, the
// headers, the decoded path parameters, the raw query string and body) and the
// Response (a JSON or text answer, or an event stream). Extraction helpers
// throw Rejection, which the HTTP layer answers before the handler goes on.
//
// A handler is a coroutine:
//   asio::awaitable<Response> my_route(RequestContext& ctx);
// and follows one order: extraction (ctx.json_body / ctx.query_*), then the
// database lookup, then its own work. Who may call it is declared with its
// route (Access); the check runs when the handler first reaches for the
// manager or a database, or else once it has answered, so that a malformed
// request is refused as such before an unauthorized one. It runs on the
// connection's executor; blocking work goes through ctx.run_blocking().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "server/broadcast.h"

namespace kelm::db {
class Db;
}

namespace kelm::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

class Manager;

// The body limit of a buffered request body.
inline constexpr size_t kBodyLimit = 2'097'152;

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no content-type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  // Set for an event stream: the HTTP layer sends each message of the
  // receiver as one event until the channel closes or the server stops.
  std::unique_ptr<Receiver> events;
};

// A JSON answer, written by the system's JSON writer.
Response json_response(unsigned status, const json::value& v);
// The error reply: {"error": message} with content type application/json.
Response err(unsigned status, std::string_view message);
// A plain-text answer (the HTTP layer's own rejections).
Response text_response(unsigned status, std::string body);
// An empty answer with no content type.
Response empty_response(unsigned status);
// A server-sent event stream over `rx`.
Response event_stream(Receiver rx);

// Thrown by extraction helpers; the HTTP layer sends `response` as it is.
struct Rejection {
  Response response;
};

using Request = http::request<http::string_body>;

// Who may call a route: anyone, or only a request that carries the
// configured token (every request, when none is configured).
enum class Access { Open, Token };

// How reading the request body went. The HTTP layer reads every body (up to
// kBodyLimit) before routing; only a route that asks for its body refuses it.
struct BodyStatus {
  enum class Kind { Complete, TooLarge, Failed };
  Kind kind = Kind::Complete;
  std::string error;  // for Failed: the reader's description
};

class RequestContext {
 public:
  // `authorization` is the first authorization header's value exactly as
  // sent (the parser trims blanks around values; the token check must not).
  RequestContext(Manager& manager, const Request& request, std::vector<std::string> params,
                 std::string_view query, BodyStatus body_status,
                 std::optional<std::string> authorization, asio::thread_pool& blocking,
                 Access access = Access::Token)
      : request(request),
        manager_(manager),
        params_(std::move(params)),
        query_(query),
        body_status_(std::move(body_status)),
        authorization_(std::move(authorization)),
        blocking_(blocking),
        access_checked_(access == Access::Open) {}

  const Request& request;

  // The manager, once the route's access check has passed; throws Rejection
  // with 401 "unauthorized" when it fails.
  Manager& manager() const;
  // The open database named by the first path parameter, after the access
  // check; when none is open, throws Rejection with 404
  // "database not found: {name}", or with 500 and the reason when its
  // folder failed to open.
  asio::awaitable<std::shared_ptr<db::Db>> require_db() const;
  // Runs the access check unless it ran already; false when it failed.
  bool access_granted() const;

  // The first header of that name (names compare without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;

  // Path parameters in the order of the route's pattern, percent-decoded.
  const std::string& param(size_t i) const { return params_[i]; }
  size_t param_count() const { return params_.size(); }
  // A parameter declared numeric in the route table (:seq, :sub_id); the
  // HTTP layer has already refused one that does not parse.
  uint64_t param_u64(size_t i) const;

  // The raw query string (after "?", without it), empty when none.
  std::string_view query() const { return query_; }
  // Reads the query string as a record of optional unsigned 64-bit fields:
  // other keys are ignored; a value that is not an unsigned integer, an empty
  // value or a field given twice is refused (400).
  std::vector<std::optional<uint64_t>> query_u64(
      std::initializer_list<std::string_view> fields) const;
  // Every key and value of the query string, decoded ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  // Reads the body as the declared record: content type, size, well-formed
  // JSON and fit are checked in that order and refused with 415, 413, 400 or
  // 422. Unknown keys are ignored; the array form is accepted.
  json::RecordValues json_body(const json::RecordSpec& record) const;

  // Runs f() on the blocking pool and resumes on this request's executor.
  // Exceptions thrown by f() come back to the caller.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) const {
    using R = std::invoke_result_t<F>;
    // The spawned coroutine is a plain function template, not a lambda: a
    // lambda coroutine reads its captures through the closure object, whose
    // lifetime g++ 12 gets wrong on this path. Parameters of a function
    // coroutine are copied into its own frame. f lives in this frame, which
    // stays alive until the spawned work has completed.
    co_return co_await asio::co_spawn(blocking_.get_executor(), call_pointee<R, F>(&f),
                                      asio::use_awaitable);
  }

  template <typename R, typename F>
  static asio::awaitable<R> call_pointee(F* fp) {
    co_return (*fp)();
  }

 private:
  // Manager::check_auth on this request's headers.
  bool authorized() const;
  void check_access() const;

  Manager& manager_;
  std::vector<std::string> params_;
  std::string_view query_;
  BodyStatus body_status_;
  std::optional<std::string> authorization_;
  asio::thread_pool& blocking_;
  mutable bool access_checked_;
  mutable bool access_granted_ = true;
};

using Handler = asio::awaitable<Response> (*)(RequestContext&);

// Runs a route's handler and answers for it: a Rejection with the reply it
// carries, any other exception with 500 and its text, and an access check
// the handler did not reach with 401 "unauthorized" in place of its answer.
asio::awaitable<Response> run_handler(Handler handler, RequestContext& ctx);

}  // namespace kelm::server

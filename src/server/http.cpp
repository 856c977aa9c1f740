/*
 * Builds the answers routes return and carries out the extraction, access check and error handling
 * around a handler. run_handler awaits the handler, which pulls what it needs from its
 * RequestContext; a helper that refuses throws a Rejection holding a finished Response, and
 * run_handler sends that back instead. The result of the access check is cached in the context, so
 * the helpers and the final check in run_handler agree on one verdict per request.
 */
#include "server/http.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>

#include "server/manager.h"
#include "server/router.h"

namespace kelm::server {

Response json_response(unsigned status, const json::value& v) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  json::write(r.body, v);
  return r;
}

Response err(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // The 12 is the fixed text: nine characters up to the colon, two quotes and the closing brace.
  // Escapes in the message can make the body longer.
  r.body.reserve(message.size() + 12);
  r.body += "{\"error\":";
  json::write_string(r.body, message);
  r.body += '}';
  return r;
}

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response empty_response(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response event_stream(Receiver rx) {
  Response r;
  r.status = 200;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("cache-control", "no-cache");
  // The receiver moves to the heap and belongs to the Response from here on; body stays empty,
  // since the messages come from the channel.
  r.events = std::make_unique<Receiver>(std::move(rx));
  return r;
}

std::optional<std::string_view> RequestContext::header(std::string_view name) const {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

bool RequestContext::authorized() const {
  if (!authorization_) return manager_.check_auth(std::nullopt);
  return manager_.check_auth(std::string_view(*authorization_));
}

bool RequestContext::access_granted() const {
  // An open route starts with access_checked_ set and access_granted_ true, so the token is never
  // looked at for it.
  if (!access_checked_) {
    access_checked_ = true;
    access_granted_ = authorized();
  }
  return access_granted_;
}

void RequestContext::check_access() const {
  if (!access_granted()) throw Rejection{err(401, "unauthorized")};
}

Manager& RequestContext::manager() const {
  check_access();
  return manager_;
}

asio::awaitable<std::shared_ptr<db::Db>> RequestContext::require_db() const {
  check_access();
  // A route without a path parameter makes at() throw, which run_handler answers with 500.
  const std::string& name = params_.at(0);
  auto db = co_await manager_.get_db(name);
  if (db) co_return db;
  // Asked only after the lookup found nothing, to tell a folder that failed to open (500) from an
  // unknown name (404).
  if (auto why = co_await manager_.open_failure(name)) throw Rejection{err(500, *why)};
  throw Rejection{err(404, fmt::format("database not found: {}", name))};
}

uint64_t RequestContext::param_u64(size_t i) const {
  auto v = parse_u64(params_[i]);
  return v ? *v : 0;
}

namespace {

Rejection query_rejection(std::string_view what) {
  return Rejection{text_response(400, fmt::format("Failed to deserialize query string: {}", what))};
}

}  // namespace

// Splits before decoding, so an encoded "&" or "=" stays inside its key or value. "a=1&&b=x=y"
// gives (a, 1) and (b, x=y): empty parts are skipped and only the first "=" separates.
std::vector<std::pair<std::string, std::string>> RequestContext::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(part, true), std::string());
    } else {
      out.emplace_back(percent_decode(part.substr(0, eq), true),
                       percent_decode(part.substr(eq + 1), true));
    }
  }
  return out;
}

// The result is parallel to `fields`: slot i belongs to the i-th name and stays nullopt when the
// query lacks it.
std::vector<std::optional<uint64_t>> RequestContext::query_u64(
    std::initializer_list<std::string_view> fields) const {
  std::vector<std::optional<uint64_t>> out(fields.size());
  if (query_.empty()) return out;
  for (const auto& [key, value] : query_pairs()) {
    size_t i = 0;
    for (auto f : fields) {
      if (f == key) break;
      ++i;
    }
    if (i == fields.size()) continue;
    std::string_view name = *(fields.begin() + i);
    // Checked before the value itself, so "n=1&n=" is refused as a duplicate, not as empty.
    if (out[i]) throw query_rejection(fmt::format("duplicate field `{}`", name));
    if (value.empty()) {
      throw query_rejection(
          fmt::format("{}: cannot parse an unsigned integer from an empty string", name));
    }
    // The value is already decoded: "n=+5" arrives as a blank and 5 and is refused, while "n=%2B5"
    // parses as 5.
    auto v = parse_u64(value);
    if (!v) {
      throw query_rejection(fmt::format("{}: invalid unsigned integer `{}`", name, value));
    }
    out[i] = *v;
  }
  return out;
}

namespace {

// application/json, or application/<anything>+json; parameters allowed.
bool is_json_content_type(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = v.substr(0, slash);
  std::string_view sub = v.substr(slash + 1);
  if (!boost::beast::iequals(type, "application")) return false;
  if (boost::beast::iequals(sub, "json")) return true;
  // More than five characters means something must precede the suffix: "a+json" passes, a bare
  // "+json" does not.
  return sub.size() > 5 && boost::beast::iequals(sub.substr(sub.size() - 5), "+json");
}

}  // namespace

json::RecordValues RequestContext::json_body(const json::RecordSpec& record) const {
  auto ct = header("content-type");
  if (!ct || !is_json_content_type(*ct)) {
    throw Rejection{text_response(415, "Expected request with `Content-Type: application/json`")};
  }
  // A body that failed to arrive whole is refused only here, so a route that never asks for its
  // body is not affected.
  switch (body_status_.kind) {
    case BodyStatus::Kind::TooLarge:
      throw Rejection{
          text_response(413, "Failed to buffer the request body: length limit exceeded")};
    case BodyStatus::Kind::Failed:
      throw Rejection{text_response(
          400, fmt::format("Failed to buffer the request body: {}", body_status_.error))};
    case BodyStatus::Kind::Complete:
      break;
  }
  try {
    return json::read_record(request.body(), record);
  } catch (const json::ParseError& e) {
    if (e.is_syntax()) {
      throw Rejection{text_response(
          400, fmt::format("Failed to parse the request body as JSON: {}", e.message()))};
    }
    // The path of the offending value is put in front of the message when the parser gives one.
    std::string what =
        e.path().empty() ? e.message() : fmt::format("{}: {}", e.path(), e.message());
    throw Rejection{text_response(
        422, fmt::format("Failed to deserialize the JSON body into the target type: {}", what))};
  }
}

asio::awaitable<Response> run_handler(Handler handler, RequestContext& ctx) {
  Response out;
  bool rejected = false;
  try {
    out = co_await handler(ctx);
  } catch (Rejection& r) {
    // An extraction refusal comes before the access check; a refusal after
    // it carries its own status.
    out = std::move(r.response);
    // Keeps the refusal's own status: without the flag, a 400 for a malformed request would become
    // a 401 below when the token is also wrong.
    rejected = true;
  } catch (const std::exception& e) {
    // Leaves `rejected` false, so a caller without access gets the 401 below instead of the
    // exception's text.
    out = err(500, e.what());
  }
  // Runs the check now if the handler never reached for the manager or a database; otherwise this
  // reads the cached verdict.
  if (!rejected && !ctx.access_granted()) out = err(401, "unauthorized");
  co_return out;
}

}  // namespace kelm::server

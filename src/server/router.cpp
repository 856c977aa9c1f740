/*
 * Maps a method and an undecoded path to a handler. Router::add cuts each pattern into segments
 * once; Router::match cuts the request path the same way, scans the routes in the order they were
 * added, and decodes parameters only after a route is chosen. The outcome is returned in a Match,
 * with refusals told apart by its kind instead of by exceptions.
 */
#include "server/router.h"

#include <fmt/format.h>

#include "common/unicode.h"

namespace kelm::server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "/a/b/c" into {"a", "b", "c"}; "/" gives {""}.
void split_path(std::string_view path, std::vector<std::string_view>& out) {
  // Only one leading slash is dropped and empty parts are kept, so "/a/" gives {"a", ""} and does
  // not match the pattern "/a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(path);
      return;
    }
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 < 2 fails and
    // the "%" is copied as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Paths are split before decoding, so it stays
        // inside its segment.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_decode_segment(std::string_view segment) {
  return percent_decode(segment, false);
}

bool is_numeric_param(std::string_view name) {
  return name == "seq" || name == "sub_id";
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler, Access access,
                 RunOn run_on) {
  Route r;
  r.method = std::string(method);
  r.handler = handler;
  r.access = access;
  r.run_on = run_on;
  std::vector<std::string_view> parts;
  split_path(pattern, parts);
  for (auto p : parts) {
    Segment s;
    if (!p.empty() && p.front() == ':') {
      s.param = true;
      s.text = std::string(p.substr(1));
      s.numeric = is_numeric_param(s.text);
    } else {
      s.text = std::string(p);
    }
    r.segments.push_back(std::move(s));
  }
  routes_.push_back(std::move(r));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  std::vector<std::string_view> parts;
  parts.reserve(8);
  split_path(path, parts);
  std::string_view want = method == "HEAD" ? std::string_view("GET") : method;

  const Route* found = nullptr;
  std::vector<const Route*> others;
  for (const Route& r : routes_) {
    if (r.segments.size() != parts.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      // Literal segments are compared with the raw text, so a percent-encoded spelling of a
      // literal does not match.
      if (!r.segments[i].param) ok = r.segments[i].text == parts[i];
    }
    if (!ok) continue;
    if (r.method == want) {
      found = &r;
      break;
    }
    // The path fits but the method does not; kept for the `allow` list in case no later route fits
    // both.
    others.push_back(&r);
  }

  if (found == nullptr) {
    if (others.empty()) return m;
    m.kind = Match::Kind::MethodNotAllowed;
    for (const Route* r : others) {
      // Routes for GET and then DELETE on one path give "GET,HEAD,DELETE".
      if (!m.allow.empty()) m.allow += ',';
      m.allow += r->method;
      if (r->method == "GET") m.allow += ",HEAD";
    }
    return m;
  }

  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = found->segments[i];
    if (!s.param) continue;
    std::string value = percent_decode_segment(parts[i]);
    if (!unicode::is_valid_utf8(value)) {
      m.kind = Match::Kind::BadParam;
      m.error = fmt::format(
          "Cannot parse `{}`: the segment is not valid UTF-8 after percent-decoding", s.text);
      return m;
    }
    // Checked after decoding, so "%31" passes as "1". The handler still receives the text, not the
    // number.
    if (s.numeric && !parse_u64(value)) {
      m.kind = Match::Kind::BadParam;
      m.error = fmt::format("Cannot parse `{}` to a `u64`", value);
      return m;
    }
    m.params.push_back(std::move(value));
  }
  // Set only once every parameter has passed, so a refused request never carries a handler.
  m.kind = Match::Kind::Found;
  m.handler = found->handler;
  m.access = found->access;
  m.run_on = found->run_on;
  return m;
}

}  // namespace kelm::server

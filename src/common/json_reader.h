// Machinery shared by the two JSON readers (plain values in json.cpp, declared
// records in record.cpp): number kinds from the raw number text, and the driver
// that runs boost::json::basic_parser and turns its failures into ParseError
// texts with line and column.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kelm::json::detail {

using boost::json::error_code;

// A number in the kind the system keeps it in.
struct Number {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

// Collects the text of a number that the parser hands over in pieces (only
// when the input is split) and classifies the finished number.
class NumberText {
 public:
  void part(std::string_view s) { buf_.append(s); }
  // Boost's integer callbacks are exact; "-0" is the one integer-looking text
  // that must become a double.
  Number from_int64(int64_t v, std::string_view last) {
    bool negative = buf_.empty() ? (!last.empty() && last[0] == '-') : buf_[0] == '-';
    buf_.clear();
    if (!negative) return Number{Number::Kind::U64, static_cast<uint64_t>(v), 0, 0};
    if (v == 0) return Number{Number::Kind::F64, 0, 0, -0.0};
    return Number{Number::Kind::I64, 0, v, 0};
  }
  Number from_uint64(uint64_t v) {
    buf_.clear();
    return Number{Number::Kind::U64, v, 0, 0};
  }
  // Re-reads the text with correct rounding. Returns false when the value is
  // too large for a double (the caller reports "number out of range").
  bool from_double(std::string_view last, Number& out);

 private:
  std::string buf_;
};

// Parses the raw text of a JSON number into a correctly rounded double;
// underflow gives a signed zero. False on overflow.
bool parse_double_text(std::string_view text, double& out);

// Shared by the handlers: where an error raised inside a callback is kept
// until the parser returns.
struct HandlerError {
  bool set = false;
  ParseError::Kind kind = ParseError::Kind::Data;
  std::string message;
  std::string path;

  // Records the failure and marks ec so that the parser stops.
  bool fail(error_code& ec, ParseError::Kind k, std::string msg, std::string p = {}) {
    set = true;
    kind = k;
    message = std::move(msg);
    path = std::move(p);
    ec = boost::json::error::test_failure;
    return false;
  }
};

// Builds the ParseError for a parser failure at byte offset `offset`.
[[noreturn]] void throw_syntax(std::string_view text, size_t offset, const error_code& ec);
[[noreturn]] void throw_at(std::string_view text, size_t offset, HandlerError&& err);

// Runs the parser over the whole text; on success hands the handler to
// done(). The handler is constructed from args.
template <class Handler, class Done, class... Args>
void run_parser(std::string_view text, int max_depth, HandlerError& err, Done&& done,
                Args&&... args) {
  boost::json::parse_options opts;
  opts.max_depth = max_depth < 0 ? 0 : static_cast<std::size_t>(max_depth);
  boost::json::basic_parser<Handler> parser(opts, std::forward<Args>(args)...);
  error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (err.set) throw_at(text, used, std::move(err));
    throw_syntax(text, used, ec);
  }
  // write_some stops after one complete value and its trailing white space.
  if (used != text.size()) throw_syntax(text, used, boost::json::error::extra_data);
  done(parser.handler());
}

// "string \"abc\"", "integer `5`", "floating point `1.5`", ... for type errors.
std::string describe_string(std::string_view s);
std::string describe_number(const Number& n);

}  // namespace kelm::json::detail

// The system's one JSON reader and writer.
//
// Values are boost::json::value, used as a container only. Number kinds:
// every non-negative integer up to 2^64-1 is uint64, a negative integer that
// fits is int64, everything else (fractions, exponents, out-of-range integers,
// -0) is a double parsed with correct rounding. Objects keep insertion order;
// a key given twice keeps its first place and takes the last value, unless the
// caller reads a declared record (common/record.h), where a declared field
// given twice is an error.
//
// Every byte the system emits as JSON goes through write(): compact, strings
// escaped as the stored node body requires, doubles by the float rule
// (100.0, 0.00001, 1e+16, 1.5e-7, -0.0).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelm::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// A JSON null that lives for the whole run, for "absent reads as null".
inline const value& null_value() {
  static const value v;
  return v;
}

// One nesting limit for everything we read, so whatever was written reads back.
inline constexpr int kMaxDepth = 128;

// A parse failure: a syntax error (kind Syntax) or, for declared records, a
// field that does not fit (kind Data). message() is the reader's description
// with its position, e.g. "expected value at line 1 column 1" or
// "duplicate field `id` at line 1 column 17".
//
// A declared record's Data error also names the field at fault in path(),
// e.g. "ops[2].coll" ("" when the record itself is at fault, such as a
// missing field of the top-level record).
class ParseError : public Error {
 public:
  enum class Kind { Syntax, Data };
  ParseError(Kind kind, std::string message, std::string path = {})
      : Error(std::move(message), ErrorKind::InvalidInput), kind_(kind), path_(std::move(path)) {}
  // Syntax: the text is not well-formed JSON (an early end included). Data:
  // it is, but does not fit what the caller declared.
  bool is_syntax() const { return kind_ == Kind::Syntax; }
  const std::string& path() const { return path_; }

 private:
  Kind kind_;
  std::string path_;
};

struct ParseOptions {
  // Field names of a declared record: when the top-level value is an object,
  // one of these keys given twice fails with "duplicate field `<key>`".
  std::initializer_list<std::string_view> record_fields = {};
  int max_depth = kMaxDepth;
};

// Parses exactly one JSON value followed only by white space.
value parse(std::string_view text, const ParseOptions& options = {});

// Compact writer.
void write(std::string& out, const value& v);
std::string to_string(const value& v);
// The same writer with another layout of doubles (the SQL text form has one).
using FloatWriter = void (*)(std::string& out, double d);
void write(std::string& out, const value& v, FloatWriter write_float);
void write_string(std::string& out, std::string_view s);  // with the quotes
void write_uint(std::string& out, uint64_t n);
void write_int(std::string& out, int64_t n);
// The float rule: non-finite -> null; 0.0 / -0.0; shortest round-trip digits,
// plain notation when the decimal exponent is in [-5, 15], else d.ddde+NN.
void write_double(std::string& out, double d);

// Whether write() gives `a` and `b` the same text, decided without writing
// either: numbers by their written form (uint64 5 and int64 5 alike, 5 and
// 5.0 not, 0.0 and -0.0 not, every non-finite double as null), objects key by
// key in order.
bool same_text(const value& a, const value& b);

// About how many bytes `v` holds in memory, its own node included: what a
// memory budget charges for keeping it. An estimate, not an exact count.
size_t approx_bytes(const value& v);
size_t approx_bytes(const object& o);

// Type names for record errors ("invalid type: string \"x\", expected u64").
std::string describe_unexpected(const value& v);

}  // namespace kelm::json

// Declared records: a JSON object read straight from text into a fixed list of
// named, typed fields (stored node bodies, the MANIFEST, HTTP request bodies).
//
// Rules: keys the record does not declare are skipped with their values; a
// declared field given twice fails with "duplicate field `x`"; after the
// object the first missing required field, in declaration order, fails with
// "missing field `x`"; a value of the wrong kind fails with e.g.
// "invalid type: string \"abc\", expected u64". A JSON array holding the field
// values in declaration order is accepted too; when it is too short (or too
// long) it fails with "invalid length N, expected struct Node with 10
// elements". Any other top-level value fails with "invalid type: ..., expected
// struct Node". Every error is a ParseError: kind Data for a record that does
// not fit (with the field at fault in path()), Syntax/Eof for malformed JSON;
// its text ends with the line and column.
//
// A RecordSpec is immutable once built and may be shared by any number of
// threads; declare each one once (a function-local static) and reuse it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"

namespace kelm::json {

class RecordSpec;

enum class FieldKind : uint8_t {
  String,      // a JSON string
  U64,         // an integer from 0 to 2^64-1
  I64,         // an integer from -2^63 to 2^63-1
  F64,         // any number; integers are converted
  Bool,        // true or false
  Any,         // any JSON value, kept as a value (null included)
  Object,      // a JSON object, kept as a value
  Array,       // a JSON array, kept as a value
  StringList,  // an array of strings
  Record,      // a nested declared record (Field::nested)
  RecordList,  // an array of nested declared records (Field::nested)
};

enum class Presence : uint8_t {
  // Must be given. null is a value only for Any.
  Required,
  // May be left out of the object, and null means absent. In the array form
  // its place must still be filled (null for absent).
  Optional,
  // May be left out in both forms (only trailing ones in the array form);
  // null is refused like any other wrong type, except for Any.
  Defaulted,
};

struct Field {
  std::string_view name;
  FieldKind kind;
  Presence presence = Presence::Required;
  const RecordSpec* nested = nullptr;  // for Record and RecordList
};

class RecordSpec {
 public:
  // name is the bare type name ("Node", not "struct Node"); errors show it as
  // "struct Node". At most 64 fields.
  RecordSpec(std::string_view name, std::initializer_list<Field> fields);

  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  // Index of a field by name, or -1.
  int find(std::string_view name) const;
  const std::string& expecting() const { return expecting_; }             // "struct Node"
  const std::string& expecting_length() const { return expecting_len_; }  // "... with 10 elements"

 private:
  std::string name_;
  std::vector<Field> fields_;
  std::string expecting_;
  std::string expecting_len_;
};

// The fields read, by declaration index. A field left out, or an Optional one
// given as null, is absent: has() is false and the accessors give the default
// (empty text, 0, false, null, empty list).
class RecordValues {
 public:
  RecordValues() = default;
  explicit RecordValues(size_t n) : slots_(n) {}

  size_t size() const { return slots_.size(); }
  bool has(size_t i) const { return slots_[i].index() != 0; }

  const std::string& str(size_t i) const;
  std::string take_string(size_t i);
  std::optional<std::string> take_opt_string(size_t i);
  uint64_t u64(size_t i, uint64_t dflt = 0) const { return get_or<uint64_t>(i, dflt); }
  int64_t i64(size_t i, int64_t dflt = 0) const { return get_or<int64_t>(i, dflt); }
  double f64(size_t i, double dflt = 0) const { return get_or<double>(i, dflt); }
  bool boolean(size_t i, bool dflt = false) const { return get_or<bool>(i, dflt); }
  const value& val(size_t i) const;
  value take_value(size_t i);
  std::vector<std::string> take_strings(size_t i);
  // Record: one element; RecordList: one per array element.
  std::vector<RecordValues>& records(size_t i);

  using Slot = std::variant<std::monostate, std::string, uint64_t, int64_t, double, bool, value,
                            std::vector<std::string>, std::vector<RecordValues>>;
  Slot& slot(size_t i) { return slots_[i]; }

 private:
  template <class T>
  T get_or(size_t i, T dflt) const {
    const T* v = std::get_if<T>(&slots_[i]);
    return v ? *v : dflt;
  }

  std::vector<Slot> slots_;
};

// Reads `text` (one JSON value followed only by white space) as a `spec`.
RecordValues read_record(std::string_view text, const RecordSpec& spec, int max_depth = kMaxDepth);

}  // namespace kelm::json

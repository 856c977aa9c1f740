// The total order of JSON values, shared by both query languages and the
// storage engine: the key order of the sorted indexes, the order of sorted
// query rows and of the comparison operators.
// Order: null < booleans < numbers (as doubles, IEEE total order) < strings
// (bytewise) < arrays (element by element) < objects (all equal).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace kelm::query {

// Three-way order of two JSON values without building keys: negative, zero or
// positive. Numbers of every kind compare as the nearest double, so 1 and 1.0
// are the same key, and -0.0 sorts before 0. No allocation, no shared state.
int compare_values(const boost::json::value& a, const boost::json::value& b);

// Structural equality under the same mapping, which differs from
// compare_values() == 0 only on numbers: plain IEEE equality, so -0.0 equals 0.
bool values_equal(const boost::json::value& a, const boost::json::value& b);

// The rank of a value's kind in the order (0 null .. 5 object).
int value_rank(const boost::json::value& v);

// A number as the double it sorts as (integers rounded to nearest).
double number_as_double(const boost::json::value& v);

// Compares two doubles by the IEEE-754 total order (-0 < +0, NaNs at the ends).
int compare_doubles(double a, double b);

// One JSON value as an owned ordered key: the key type of the sorted indexes.
// Objects keep no payload, since every object is the same key. Immutable after
// construction; safe to share between threads for reading.
class OrderedValue {
 public:
  enum class Kind : uint8_t { Null = 0, Bool = 1, Num = 2, Str = 3, Array = 4, Object = 5 };

  OrderedValue() = default;  // Null
  static OrderedValue from(const boost::json::value& v);

  static OrderedValue null() { return {}; }
  static OrderedValue boolean(bool b);
  static OrderedValue num(double d);
  static OrderedValue str(std::string s);
  static OrderedValue array(std::vector<OrderedValue> items);
  static OrderedValue object();

  Kind kind() const { return kind_; }
  bool as_bool() const { return b_; }
  double as_num() const { return d_; }
  const std::string& as_str() const { return s_; }
  const std::vector<OrderedValue>& as_array() const { return items_; }

  // Total order; negative, zero or positive.
  int cmp(const OrderedValue& other) const;
  // Against a JSON value without converting it first.
  int cmp(const boost::json::value& other) const;
  // Structural equality (-0 equals 0; a NaN equals nothing).
  bool eq(const OrderedValue& other) const;
  bool ne(const OrderedValue& other) const { return !eq(other); }

  friend bool operator<(const OrderedValue& a, const OrderedValue& b) { return a.cmp(b) < 0; }

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  double d_ = 0;
  std::string s_;
  std::vector<OrderedValue> items_;
};

// A transparent comparator for ordered maps keyed by OrderedValue, so that a
// lookup can be made with a boost::json::value without building a key.
struct OrderedValueLess {
  using is_transparent = void;
  bool operator()(const OrderedValue& a, const OrderedValue& b) const { return a.cmp(b) < 0; }
  bool operator()(const OrderedValue& a, const boost::json::value& b) const { return a.cmp(b) < 0; }
  bool operator()(const boost::json::value& a, const OrderedValue& b) const { return b.cmp(a) > 0; }
};

}  // namespace kelm::query

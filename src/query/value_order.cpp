/*
 * Orders and compares JSON values, either as boost::json values or as owned OrderedValue keys.
 * Both forms compare the rank of the kind first and the payload second, and they share the same
 * number and byte comparisons, so a key sorts against a raw value just as it would against the key
 * built from that value. An ordered map can therefore be searched without converting the value,
 * and a change to one comparison must be made in its counterparts. Equality is a separate set of
 * functions because it disagrees with the order on signed zeros and NaN.
 */
#include "query/value_order.h"

#include <bit>
#include <cstring>

namespace kelm::query {

namespace bj = boost::json;

namespace {

// Compares rather than subtracts, since the difference of two int64 values can overflow.
inline int sign(int64_t a, int64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// memcmp compares bytes as unsigned, so non-ASCII UTF-8 sorts after ASCII. When one text is a
// prefix of the other the shorter comes first: "ab" before "abc".
inline int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // An empty view may have a null data pointer, which memcmp must not be given even for length 0.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline int64_t total_order_key(double d) {
  int64_t b = std::bit_cast<int64_t>(d);
  // For a non-negative double the mask is 0 and the bits stay as they are. For a negative one b >>
  // 63 is all ones, the unsigned shift clears the top bit, and the XOR flips everything but the
  // sign, which reverses the order of the negatives. So -0.0 becomes -1, just below +0.0 at 0.
  return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

}  // namespace

int compare_doubles(double a, double b) {
  return sign(total_order_key(a), total_order_key(b));
}

// These numbers must stay equal to the values of OrderedValue::Kind, because from() casts the rank
// to a Kind and cmp() compares the two directly.
int value_rank(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return 0;
    case bj::kind::bool_:
      return 1;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return 2;
    case bj::kind::string:
      return 3;
    case bj::kind::array:
      return 4;
    case bj::kind::object:
      return 5;
  }
  return 5;
}

double number_as_double(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      // Integers beyond 2^53 can collapse: 9007199254740993 rounds to 9007199254740992, so the two
      // are one key.
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case bj::kind::double_:
      return v.get_double();
    default:
      // Not a number; the callers here compare ranks first and do not get this far.
      return 0;
  }
}

int compare_values(const bj::value& a, const bj::value& b) {
  int ra = value_rank(a), rb = value_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1:
      return static_cast<int>(a.get_bool()) - static_cast<int>(b.get_bool());
    case 2:
      return compare_doubles(number_as_double(a), number_as_double(b));
    case 3:
      return compare_bytes(a.get_string(), b.get_string());
    case 4: {
      const bj::array& x = a.get_array();
      const bj::array& y = b.get_array();
      size_t n = x.size() < y.size() ? x.size() : y.size();
      // The first unequal pair decides and length only breaks a tie: [1,3] sorts after [1,2,9],
      // and [1,2] before [1,2,0].
      for (size_t i = 0; i < n; ++i) {
        int c = compare_values(x[i], y[i]);
        if (c != 0) return c;
      }
      return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    default:  // null, object
      return 0;
  }
}

bool values_equal(const bj::value& a, const bj::value& b) {
  int ra = value_rank(a), rb = value_rank(b);
  if (ra != rb) return false;
  switch (ra) {
    case 1:
      return a.get_bool() == b.get_bool();
    case 2:
      // A NaN is unequal even to itself here, and so is an array holding one, though
      // compare_values() gives 0 for identical bits.
      return number_as_double(a) == number_as_double(b);
    case 3:
      return a.get_string() == b.get_string();
    case 4: {
      const bj::array& x = a.get_array();
      const bj::array& y = b.get_array();
      // Equal sizes are needed before the loop, which indexes y by x's length.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i])) return false;
      return true;
    }
    default:
      return true;
  }
}

OrderedValue OrderedValue::from(const bj::value& v) {
  OrderedValue o;
  o.kind_ = static_cast<Kind>(value_rank(v));
  switch (o.kind_) {
    case Kind::Bool:
      o.b_ = v.get_bool();
      break;
    case Kind::Num:
      o.d_ = number_as_double(v);
      break;
    case Kind::Str:
      // The bytes are copied, so the key does not depend on the lifetime of v.
      o.s_.assign(v.get_string().data(), v.get_string().size());
      break;
    case Kind::Array: {
      const bj::array& a = v.get_array();
      o.items_.reserve(a.size());
      for (const bj::value& e : a) o.items_.push_back(from(e));
      break;
    }
    default:
      break;
  }
  return o;
}

OrderedValue OrderedValue::boolean(bool b) {
  OrderedValue o;
  o.kind_ = Kind::Bool;
  o.b_ = b;
  return o;
}

OrderedValue OrderedValue::num(double d) {
  OrderedValue o;
  o.kind_ = Kind::Num;
  o.d_ = d;
  return o;
}

OrderedValue OrderedValue::str(std::string s) {
  OrderedValue o;
  o.kind_ = Kind::Str;
  o.s_ = std::move(s);
  return o;
}

OrderedValue OrderedValue::array(std::vector<OrderedValue> items) {
  OrderedValue o;
  o.kind_ = Kind::Array;
  o.items_ = std::move(items);
  return o;
}

OrderedValue OrderedValue::object() {
  OrderedValue o;
  o.kind_ = Kind::Object;
  return o;
}

int OrderedValue::cmp(const OrderedValue& other) const {
  if (kind_ != other.kind_) return kind_ < other.kind_ ? -1 : 1;
  switch (kind_) {
    case Kind::Bool:
      return static_cast<int>(b_) - static_cast<int>(other.b_);
    case Kind::Num:
      return compare_doubles(d_, other.d_);
    case Kind::Str:
      return compare_bytes(s_, other.s_);
    case Kind::Array: {
      size_t n = items_.size() < other.items_.size() ? items_.size() : other.items_.size();
      for (size_t i = 0; i < n; ++i) {
        int c = items_[i].cmp(other.items_[i]);
        if (c != 0) return c;
      }
      return items_.size() < other.items_.size() ? -1
                                                 : (items_.size() > other.items_.size() ? 1 : 0);
    }
    default:
      return 0;
  }
}

// Mirrors the key-to-key version case by case; an ordered map breaks if the two ever disagree.
int OrderedValue::cmp(const bj::value& other) const {
  int ro = value_rank(other);
  int rk = static_cast<int>(kind_);
  if (rk != ro) return rk < ro ? -1 : 1;
  switch (kind_) {
    case Kind::Bool:
      return static_cast<int>(b_) - static_cast<int>(other.get_bool());
    case Kind::Num:
      return compare_doubles(d_, number_as_double(other));
    case Kind::Str:
      return compare_bytes(s_, other.get_string());
    case Kind::Array: {
      const bj::array& y = other.get_array();
      size_t n = items_.size() < y.size() ? items_.size() : y.size();
      for (size_t i = 0; i < n; ++i) {
        int c = items_[i].cmp(y[i]);
        if (c != 0) return c;
      }
      return items_.size() < y.size() ? -1 : (items_.size() > y.size() ? 1 : 0);
    }
    default:
      return 0;
  }
}

bool OrderedValue::eq(const OrderedValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Bool:
      return b_ == other.b_;
    case Kind::Num:
      return d_ == other.d_;
    case Kind::Str:
      return s_ == other.s_;
    case Kind::Array: {
      if (items_.size() != other.items_.size()) return false;
      for (size_t i = 0; i < items_.size(); ++i)
        if (!items_[i].eq(other.items_[i])) return false;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace kelm::query

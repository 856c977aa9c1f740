/*
 * Parses text into Boost.JSON values, writes values as compact text, and compares and sizes them.
 * In parse, the parser sends events to a ValueHandler, which piles finished parts on a stack and
 * folds them into containers until one root value is left to release. Writing walks the value
 * recursively, with the format of doubles passed in as a function. same_text follows the default
 * writer's rules without producing text, so a change in how numbers or nulls are written has to be
 * repeated there.
 */
#include "common/json.h"

#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json_reader.h"

namespace kelm::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// 0: copied as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  // Runs first so that the lines below can overwrite five of these control characters with their
  // short escapes. Bytes from 0x80 up stay 0, so UTF-8 sequences are copied unchanged.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Builds a value from parser events. Key order, and a repeated key keeping its
// first place with the last value, come from value_stack.
class ValueHandler {
 public:
  // The parser reads these four limits from its handler; the largest size_t means no limit.
  // Nesting is bounded separately, by max_depth.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Borrows all it is given: the buffer, the error record and the array behind record_fields must
  // outlive the handler.
  ValueHandler(detail::HandlerError* err, const ParseOptions* opts, unsigned char* buf, size_t n)
      : st_(boost::json::storage_ptr(), buf, n), err_(err), fields_(opts->record_fields) {
    // value_stack requires a reset before the first value of a document is pushed.
    st_.reset();
  }

  value release() { return st_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    // Set only when the root is an object. Together with depth_ == 1 it limits the duplicate check
    // to the root's own keys, so nested objects and objects inside a root array are left out.
    if (depth_ == 0) top_object_ = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    --depth_;
    // Takes the last n keys and values off the stack and puts back one object, so an enclosing
    // container counts it as a single element.
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --depth_;
    st_.push_array(n);
    return true;
  }
  // The parser may deliver a key in pieces, for instance around an escape, and on_key then gets
  // only the last one. The stack joins the pieces for the value; key_buf_ joins them for the field
  // check.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (checks_fields()) key_buf_.append(s.data(), s.size());
    st_.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (checks_fields()) {
      std::string_view key(s.data(), s.size());
      // An empty buffer means the key came whole, so it is compared without a copy.
      if (!key_buf_.empty()) {
        key_buf_.append(key);
        key = key_buf_;
      }
      size_t idx = 0;
      for (std::string_view f : fields_) {
        if (f == key) {
          if (idx < 64) {
            // Each listed field owns the bit of its position. With fields {"id", "name"}, the
            // first "name" sets bit 1, so seen_ becomes 2, and a second one finds that bit and
            // fails. Positions from 64 on have no bit, and keys outside the list may repeat, the
            // last value winning.
            uint64_t bit = uint64_t{1} << idx;
            if (seen_ & bit) {
              return err_->fail(ec, ParseError::Kind::Data,
                                "duplicate field `" + std::string(key) + "`");
            }
            seen_ |= bit;
          }
          break;
        }
        ++idx;
      }
      // Must be emptied for the next key, which would otherwise be appended to this one.
      key_buf_.clear();
    }
    st_.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st_.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    num_.part({s.data(), s.size()});
    return true;
  }
  bool on_int64(int64_t i, string_view s, error_code&) {
    push(num_.from_int64(i, {s.data(), s.size()}));
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    push(num_.from_uint64(u));
    return true;
  }
  // The double computed by the parser is ignored. The value comes from the digits collected in
  // num_ plus this last piece, and a failed conversion stops the parse.
  bool on_double(double, string_view s, error_code& ec) {
    detail::Number n;
    if (!num_.from_double({s.data(), s.size()}, n)) {
      return err_->fail(ec, ParseError::Kind::Syntax, "number out of range");
    }
    push(n);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool checks_fields() const { return fields_.size() != 0 && depth_ == 1 && top_object_; }

  void push(const detail::Number& n) {
    switch (n.kind) {
      case detail::Number::Kind::U64:
        st_.push_uint64(n.u);
        break;
      case detail::Number::Kind::I64:
        st_.push_int64(n.i);
        break;
      case detail::Number::Kind::F64:
        st_.push_double(n.d);
        break;
    }
  }

  boost::json::value_stack st_;
  detail::NumberText num_;
  detail::HandlerError* err_;
  std::initializer_list<std::string_view> fields_;
  std::string key_buf_;
  uint64_t seen_ = 0;
  int depth_ = 0;
  bool top_object_ = false;
};

// Appends to out without clearing it and adds no white space. It calls itself for each nested
// container, so stack use grows with the depth of v.
void write_value(std::string& out, const value& v, FloatWriter write_float) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      write_int(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      write_uint(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      write_float(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      write_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e, write_float);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        write_value(out, kv.value(), write_float);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

value parse(std::string_view text, const ParseOptions& options) {
  // Scratch space for the builder's stack, so that small documents parse
  // without a heap allocation for it.
  unsigned char scratch[4096];
  detail::HandlerError err;
  value result;
  // The callback takes the value out while the handler still exists. The scratch buffer carries
  // only the builder's stack; the released value owns its own memory and may outlive it.
  detail::run_parser<ValueHandler>(
      text, options.max_depth, err, [&](ValueHandler& h) { result = h.release(); }, &err, &options,
      scratch, sizeof scratch);
  return result;
}

void write(std::string& out, const value& v) {
  write_value(out, v, write_double);
}

void write(std::string& out, const value& v, FloatWriter write_float) {
  write_value(out, v, write_float);
}

std::string to_string(const value& v) {
  std::string out;
  write_value(out, v, write_double);
  return out;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the bytes not yet copied. For a"b the quote makes the loop append a, then the escape,
  // and run moves to b, which the append after the loop adds. Text without escapes is thus copied
  // in one piece.
  const char* run = p;
  for (; p != end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    if (e == 'u') {
      auto c = static_cast<unsigned char>(*p);
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_uint(std::string& out, uint64_t n) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters each,
  // so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_int(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_double(std::string& out, double d) {
  // JSON has no notation for NaN or infinity. written_kind classes them as null to match.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)dd; the layout
  // below is ours.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  char buf[48];
  size_t n = 0;
  if (*p == '-') {
    buf[n++] = '-';
    ++p;
  }
  // Shortest round-trip output has at most 17 significant digits. The loop drops the point: 1234.5
  // arrives as 1.2345e+03 and leaves digits 12345, nd 5 and, further down, exp 3.
  char digits[20];
  size_t nd = 0;
  while (*p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool exp_neg = *p == '-';
  ++p;
  int exp = 0;
  for (; p != r.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (exp_neg) exp = -exp;

  // Plain notation covers exponents -5 to 15: 1e15 is written 1000000000000000.0 and 1e16 is
  // written 1e+16, while 0.00001 stays plain and a tenth of it becomes 1e-6.
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // Digits that run out are padded with zeros. 1234.5 has int_len 4 and gives 1234 then .5;
      // 1500000 has digits 15 and int_len 7 and gives 1500000 then .0, which keeps a whole double
      // distinct from an integer.
      for (size_t i = 0; i < int_len; ++i) buf[n++] = i < nd ? digits[i] : '0';
      buf[n++] = '.';
      if (nd > int_len) {
        for (size_t i = int_len; i < nd; ++i) buf[n++] = digits[i];
      } else {
        buf[n++] = '0';
      }
    } else {
      buf[n++] = '0';
      buf[n++] = '.';
      // For 0.0025 the digits are 25 and exp is -3, so two zeros follow the point.
      for (int i = 0; i < -exp - 1; ++i) buf[n++] = '0';
      for (size_t i = 0; i < nd; ++i) buf[n++] = digits[i];
    }
  } else {
    // A single digit takes no point, and the exponent is written again without the leading zero
    // to_chars gives it: 1e-07 becomes 1e-7.
    buf[n++] = digits[0];
    if (nd > 1) {
      buf[n++] = '.';
      for (size_t i = 1; i < nd; ++i) buf[n++] = digits[i];
    }
    buf[n++] = 'e';
    buf[n++] = exp < 0 ? '-' : '+';
    auto er = std::to_chars(buf + n, buf + sizeof buf, exp < 0 ? -exp : exp);
    n = static_cast<size_t>(er.ptr - buf);
  }
  out.append(buf, n);
}

std::string describe_unexpected(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      // The braces fill kind, unsigned, signed and double in that order; only the member that the
      // kind names carries the value.
      return detail::describe_number({detail::Number::Kind::I64, 0, v.get_int64(), 0});
    case boost::json::kind::uint64:
      return detail::describe_number({detail::Number::Kind::U64, v.get_uint64(), 0, 0});
    case boost::json::kind::double_:
      return detail::describe_number({detail::Number::Kind::F64, 0, 0, v.get_double()});
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return detail::describe_string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

namespace {

// A value's kind as the writer sees it: integers of either sign kind alike,
// a non-finite double as null.
enum class Written : uint8_t { Null, Bool, Int, Double, String, Array, Object };

Written written_kind(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Written::Null;
    case boost::json::kind::bool_:
      return Written::Bool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return Written::Int;
    case boost::json::kind::double_:
      // Makes NaN and the infinities equal to null in same_text, as they are in the written text.
      return std::isfinite(v.get_double()) ? Written::Double : Written::Null;
    case boost::json::kind::string:
      return Written::String;
    case boost::json::kind::array:
      return Written::Array;
    case boost::json::kind::object:
      return Written::Object;
  }
  return Written::Null;
}

// Both values must hold integers. 5 stored as signed and 5 stored as unsigned are the same, since
// both are written 5.
bool same_int(const value& a, const value& b) {
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  const value& s = a.is_int64() ? a : b;  // one of each kind
  const value& u = a.is_int64() ? b : a;
  // The sign test has to come first: -1 converted to uint64_t would equal 18446744073709551615.
  return s.get_int64() >= 0 && static_cast<uint64_t>(s.get_int64()) == u.get_uint64();
}

}  // namespace

size_t approx_bytes(const value& v) {
  // The node itself; a container adds its table, each member its node and
  // key, a string its characters when they live outside the node.
  size_t n = sizeof(value);
  switch (v.kind()) {
    case boost::json::kind::string:
      return n + v.get_string().capacity() + 16;
    case boost::json::kind::array:
      n += 16;
      for (const value& x : v.get_array()) n += approx_bytes(x);
      return n;
    case boost::json::kind::object:
      return n + approx_bytes(v.get_object());
    default:
      return n;
  }
}

// Counts a fixed 32 even for an empty object. {"a":1} comes to 32 + 16 + 1 plus the size of one
// node; the overload for a value adds a further node for the object itself.
size_t approx_bytes(const object& o) {
  size_t n = 32;
  for (const auto& m : o) n += 16 + m.key().size() + approx_bytes(m.value());
  return n;
}

// True when the default writer would give both values the same text. The integer 1 and the double
// 1.0 therefore differ, being written 1 and 1.0.
bool same_text(const value& a, const value& b) {
  const Written k = written_kind(a);
  if (k != written_kind(b)) return false;
  switch (k) {
    case Written::Null:
      return true;
    case Written::Bool:
      return a.get_bool() == b.get_bool();
    case Written::Int:
      return same_int(a, b);
    case Written::Double: {
      // Shortest round-trip digits tell every finite double apart, and
      // the two zeros are written apart too.
      const double x = a.get_double(), y = b.get_double();
      // The comparison alone would call 0.0 and -0.0 equal. NaN never gets here, because its kind
      // is Null.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Written::String:
      return a.get_string() == b.get_string();
    case Written::Array: {
      const array& x = a.get_array();
      const array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same_text(x[i], y[i])) return false;
      }
      return true;
    }
    case Written::Object: {
      const object& x = a.get_object();
      const object& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Members are compared in stored order, so {"a":1,"b":2} and {"b":2,"a":1} differ. The size
      // test above keeps j from running past its end.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !same_text(i->value(), j->value())) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace kelm::json

/*
 * Gives number text its double value and turns a stopped parse into a ParseError with line and
 * column. Boost supplies an error code and the parse loop a byte offset, so for a general syntax
 * error or an early end the text before that offset is scanned again to learn whether the parser
 * stood in a string, an object, an array or a token, and the message is chosen from that. Errors
 * raised inside a handler arrive with their own message and only gain the position.
 */
#include "common/json_reader.h"

#include <charconv>
#include <vector>

#include "common/quote.h"

namespace kelm::json::detail {

namespace {

// Decides whether an out-of-range number text lies above the double range
// (true) or below it (false), from the position of its first significant
// digit and its exponent.
bool is_overflow(std::string_view t) {
  // Worked cases: 123e400 has its first digit at exponent 2, so the sum 402 means overflow;
  // 0.001e-400 starts at -3, so -403 means underflow.
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit, before 'e'
  bool found = false;
  int64_t int_digits = 0;
  size_t j = i;
  for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) {
    if (!found && t[j] != '0') {
      found = true;
      int_digits = 0;
    }
    if (found) ++int_digits;
  }
  if (found) magnitude = int_digits - 1;
  if (j < t.size() && t[j] == '.') {
    ++j;
    int64_t pos = 0;
    for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) {
      ++pos;
      if (!found && t[j] != '0') {
        found = true;
        magnitude = -pos;
      }
    }
  }
  if (!found) return false;  // zero never leaves the range
  int64_t exp = 0;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    bool neg = false;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) neg = t[j++] == '-';
    for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) {
      // Stops growing once it reaches 1e9, so an exponent of any length stays below 1e10 and
      // cannot overflow int64_t.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[j] - '0');
    }
    if (neg) exp = -exp;
  }
  // The sign is enough because the caller asks only after from_chars has found the value out of
  // range, which puts it far from exponent 0.
  return magnitude + exp > 0;
}

void append_position(std::string& msg, std::string_view text, size_t offset, bool at_eof) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // At the end of input the column is that of the last character read; else
  // it is the column of the character at fault.
  size_t column = offset - line_start + (at_eof ? 0 : 1);
  msg += " at line ";
  msg += std::to_string(line);
  msg += " column ";
  msg += std::to_string(column);
}

// What the text before `offset` says about where the parser stood.
struct Context {
  bool in_string = false;
  std::vector<char> stack;  // open '{' and '['
  char last = 0;            // last significant character outside strings
  bool after_key = false;   // in an object, a key was just read
};

// Relies on the parser having accepted the prefix, so it tracks nesting and keys without checking
// that brackets match.
Context scan(std::string_view text, size_t offset) {
  Context c;
  bool expect_key = false;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    char ch = text[i];
    if (c.in_string) {
      if (ch == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (ch == '"') {
        c.in_string = false;
        c.last = '"';
        // A string that closes where a key is due is a key; after_key then stays set until the
        // colon, which lets a missing colon be told from a missing comma.
        if (!c.stack.empty() && c.stack.back() == '{' && expect_key) {
          c.after_key = true;
          expect_key = false;
        }
      }
      continue;
    }
    switch (ch) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        // Continues the for loop, not just the switch, so white space never replaces c.last.
        continue;
      case '"':
        c.in_string = true;
        break;
      case '{':
        c.stack.push_back('{');
        expect_key = true;
        break;
      case '[':
        c.stack.push_back('[');
        break;
      case '}':
      case ']':
        if (!c.stack.empty()) c.stack.pop_back();
        break;
      case ',':
        expect_key = !c.stack.empty() && c.stack.back() == '{';
        break;
      case ':':
        c.after_key = false;
        break;
      default:
        break;
    }
    c.last = ch;
  }
  return c;
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

// True when the six characters before offset are an escape \uD800-\uDBFF,
// which must be followed by an escaped trailing surrogate.
bool follows_leading_surrogate(std::string_view text, size_t offset) {
  if (offset < 6 || text[offset - 6] != '\\' || text[offset - 5] != 'u') return false;
  unsigned v = 0;
  for (size_t i = offset - 4; i < offset; ++i) {
    char h = text[i];
    unsigned d;
    if (h >= '0' && h <= '9') {
      d = static_cast<unsigned>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      d = static_cast<unsigned>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      d = static_cast<unsigned>(h - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  return v >= 0xD800 && v <= 0xDBFF;
}

std::string describe_syntax(std::string_view text, size_t offset) {
  Context c = scan(text, offset);
  unsigned char ch = offset < text.size() ? static_cast<unsigned char>(text[offset]) : 0;
  if (c.in_string) {
    // Comes before the tests of ch, because after an unpaired leading surrogate the next character
    // may be perfectly valid by itself and would get the wrong message.
    if (follows_leading_surrogate(text, offset)) return "lone surrogate in hex escape";
    if (ch < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (ch >= 0x80) return "invalid UTF-8 in string";
    return "invalid escape";
  }
  // A token character right before the offset puts the failure inside a number or literal, and the
  // token's first character tells which: in [-x] the walk back stops at the minus, in [trx] at the
  // t. In [1 2] a space precedes the offset, so the choice falls to the code below.
  if (offset > 0 && is_token_char(text[offset - 1])) {
    size_t start = offset - 1;
    while (start > 0 && is_token_char(text[start - 1])) --start;
    char first = text[start];
    if (first == '-' || (first >= '0' && first <= '9')) return "invalid number";
    return "invalid literal";
  }
  char top = c.stack.empty() ? 0 : c.stack.back();
  switch (c.last) {
    case 0:
    case ':':
    case '[':
      if (ch == 't' || ch == 'f' || ch == 'n') return "invalid literal";
      return "expected value";
    case '{':
      return "key must be a string";
    case ',':
      // With a closing bracket next, the comma itself is at fault, as in [1,]; otherwise the
      // message names what had to follow it, a key in an object or a value in an array.
      if (top == '{') return ch == '}' ? "trailing comma" : "key must be a string";
      return ch == ']' ? "trailing comma" : "expected value";
    default:
      break;
  }
  if (top == '{') return c.after_key ? "expected `:`" : "expected `,` or `}`";
  if (top == '[') return "expected `,` or `]`";
  return "trailing characters";
}

}  // namespace

bool parse_double_text(std::string_view text, double& out) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc()) {
    out = d;
    return true;
  }
  // from_chars reports too large and too small alike and stores no value. So 1e-400 becomes 0.0
  // and -1e-400 becomes -0.0, while 1e400 returns false with out untouched.
  if (ec == std::errc::result_out_of_range && !is_overflow(text)) {
    out = (!text.empty() && text[0] == '-') ? -0.0 : 0.0;
    return true;
  }
  return false;
}

bool NumberText::from_double(std::string_view last, Number& out) {
  std::string_view text = last;
  if (!buf_.empty()) {
    buf_.append(last);
    text = buf_;
  }
  double d = 0;
  bool ok = parse_double_text(text, d);
  // Cleared only after the parse, since text may be a view of buf_, and on failure too, so the
  // next number starts empty.
  buf_.clear();
  if (!ok) return false;
  out = Number{Number::Kind::F64, 0, 0, d};
  return true;
}

void throw_syntax(std::string_view text, size_t offset, const error_code& ec) {
  namespace bj = boost::json;
  std::string msg;
  bool at_eof = false;
  if (ec == bj::error::incomplete) {
    at_eof = true;
    offset = text.size();
    Context c = scan(text, offset);
    // The string test goes first because an unfinished string usually sits inside an open
    // container, and the innermost unfinished thing names the error.
    if (c.in_string) {
      msg = "EOF while parsing a string";
    } else if (c.stack.empty()) {
      msg = "EOF while parsing a value";
    } else if (c.stack.back() == '{') {
      msg = "EOF while parsing an object";
    } else {
      msg = "EOF while parsing a list";
    }
  } else if (ec == bj::error::extra_data) {
    msg = "trailing characters";
  } else if (ec == bj::error::too_deep) {
    msg = "recursion limit exceeded";
  } else if (ec == bj::error::exponent_overflow) {
    msg = "number out of range";
  } else if (ec == bj::error::expected_hex_digit) {
    msg = "invalid escape";
  } else if (ec == bj::error::illegal_leading_surrogate ||
             ec == bj::error::illegal_trailing_surrogate) {
    msg = "lone surrogate in hex escape";
  } else if (ec == bj::error::syntax) {
    // The one code too general to name the fault, so the message comes from the surrounding text.
    msg = describe_syntax(text, offset);
  } else {
    msg = ec.message();
  }
  append_position(msg, text, offset, at_eof);
  throw ParseError(ParseError::Kind::Syntax, std::move(msg));
}

void throw_at(std::string_view text, size_t offset, HandlerError&& err) {
  std::string msg = std::move(err.message);
  // The position is that of the byte where the parser stopped, counted from 1, so offset 16 on the
  // first line reads as column 17.
  append_position(msg, text, offset, false);
  throw ParseError(err.kind, std::move(msg), std::move(err.path));
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_quote_debug(out, s);
  return out;
}

std::string describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::U64:
      out = "integer `";
      write_uint(out, n.u);
      break;
    case Number::Kind::I64:
      out = "integer `";
      write_int(out, n.i);
      break;
    case Number::Kind::F64:
      // Uses the JSON float rule, so a number given as 1e2 is reported as 100.0 and cannot be
      // mistaken for an integer.
      out = "floating point `";
      write_double(out, n.d);
      break;
  }
  out.push_back('`');
  return out;
}

}  // namespace kelm::json::detail

/*
 * Turns SQL text into tokens with one position that only moves forward. next() skips blanks and
 * comments, looks at one or two characters to pick a reader, and that reader consumes the token
 * and leaves pos_ just behind it. The readers rely on next() having checked the first character
 * and do not test it again. Malformed input ends in an Error, not in a token. check_rest() and
 * lex() are loops over next() that differ in whether they keep what it returns.
 */
#include "sql/lexer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/error.h"
#include "common/quote.h"
#include "common/unicode.h"

namespace kelm::sqlselect {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool starts_word(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  return unicode::is_alphabetic(cp);
}

bool continues_word(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_' || cp == '$';
  }
  return unicode::is_alphanumeric(cp);
}

// Where from_chars reports a value out of range: infinity when the decimal
// exponent of the first significant digit is positive, else zero.
double out_of_range_value(std::string_view text) {
  size_t e = text.find_first_of("eE");
  std::string_view mant = text.substr(0, e);
  long exp = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The cap keeps a very long exponent from overflowing: exp stops growing once it has six
      // digits, far beyond the range of a double, and the remaining digits are skipped.
      if (exp < 100000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string_view int_part = mant.substr(0, dot);
  size_t first = int_part.find_first_not_of('0');
  long lead;
  if (first != std::string_view::npos) {
    // Digits before the point, without leading zeros, give the power of ten: 0012e400 has size 4
    // and first 2, so lead is 2 and the sum 402 means infinity.
    lead = static_cast<long>(int_part.size() - first);
  } else {
    std::string_view frac = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
    size_t nz = frac.find_first_not_of('0');
    if (nz == std::string_view::npos) return 0.0;
    // Zeros after the point pull it down: 0.001e-400 has nz 2, so lead is -2 and the sum -402
    // gives zero.
    lead = -static_cast<long>(nz);
  }
  return lead + exp > 0 ? HUGE_VAL : 0.0;
}

}  // namespace

Tok Lexer::next() {
  const size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    const char c1 = pos_ + 1 < n ? text_[pos_ + 1] : '\0';
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t at = pos_;
      char32_t cp = unicode::next_code_point_fast(text_, at);
      if (unicode::is_white_space(cp)) {
        pos_ = at;
        continue;
      }
      if (starts_word(cp)) return read_word();
      return read_operator();
    }
    switch (c) {
      case '\'':
        return read_string(false);
      case '-':
        if (c1 == '-') {
          const void* nl = std::memchr(text_.data() + pos_, '\n', n - pos_);
          // The newline itself stays for the next pass, which skips it as a blank; without one the
          // comment runs to the end of the text.
          pos_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text_.data()) : n;
          continue;
        }
        break;
      case '/':
        if (c1 == '*') {
          skip_block_comment();
          continue;
        }
        break;
      case 'E':
      case 'e':
        if (c1 == '\'') {
          // Steps over the E, since read_string() expects pos_ on the quote. An E without a quote
          // behind it falls through to read_word().
          ++pos_;
          return read_string(true);
        }
        break;
      case '"':
        return read_quoted();
      case '.':
        if (is_digit(c1)) return read_number();
        break;
      default:
        break;
    }
    if (is_digit(c)) return read_number();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return read_word();
    return read_operator();
  }
  return Tok{};
}

void Lexer::check_rest() {
  while (next().kind != Tok::Kind::Eof) {
  }
}

void Lexer::skip_block_comment() {
  const size_t n = text_.size();
  // Comments nest: depth counts openers, so an inner closer only takes it from 2 to 1 and skipping
  // goes on until it reaches 0. Both characters of the opener are passed at once, so its star
  // cannot also start a closer.
  pos_ += 2;
  size_t depth = 1;
  while (pos_ < n) {
    char c = text_[pos_];
    char c1 = pos_ + 1 < n ? text_[pos_ + 1] : '\0';
    if (c == '/' && c1 == '*') {
      ++depth;
      pos_ += 2;
    } else if (c == '*' && c1 == '/') {
      pos_ += 2;
      if (--depth == 0) return;
    } else {
      ++pos_;
    }
  }
  throw Error("unterminated /* comment");
}

// At the opening quote. Plain literals take every character as it is; with
// escapes a backslash takes the next character (\0 \n \r \t, else itself).
Tok Lexer::read_string(bool escapes) {
  const size_t n = text_.size();
  ++pos_;
  std::string out;
  while (true) {
    size_t start = pos_;
    while (pos_ < n && text_[pos_] != '\'' && !(escapes && text_[pos_] == '\\')) ++pos_;
    out.append(text_.substr(start, pos_ - start));
    if (pos_ >= n) break;
    if (text_[pos_] == '\'') {
      if (pos_ + 1 < n && text_[pos_ + 1] == '\'') {
        out += '\'';
        pos_ += 2;
        continue;
      }
      ++pos_;
      return Tok::of(Tok::Kind::Str, std::move(out));
    }
    // A backslash in an escape string.
    if (pos_ + 1 >= n) break;
    char e = text_[pos_ + 1];
    switch (e) {
      case '0':
        out += '\0';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default: {
        // Decodes the character behind the backslash so that a multi-byte one is copied whole.
        // pos_ is then set right behind it, so the step of two below must be skipped.
        size_t at = pos_ + 1;
        unicode::next_code_point_fast(text_, at);
        out.append(text_.substr(pos_ + 1, at - (pos_ + 1)));
        pos_ = at;
        continue;
      }
    }
    pos_ += 2;
  }
  throw Error(escapes ? "unterminated E'' string literal" : "unterminated string literal");
}

Tok Lexer::read_quoted() {
  const size_t n = text_.size();
  ++pos_;
  std::string out;
  while (true) {
    const void* q = std::memchr(text_.data() + pos_, '"', n - pos_);
    if (!q) throw Error("unterminated quoted identifier");
    size_t at = static_cast<size_t>(static_cast<const char*>(q) - text_.data());
    out.append(text_.substr(pos_, at - pos_));
    pos_ = at + 1;
    // A doubled quote is one quote inside the name; a single one ends it.
    if (pos_ < n && text_[pos_] == '"') {
      out += '"';
      ++pos_;
      continue;
    }
    return Tok::of(Tok::Kind::Quoted, std::move(out));
  }
}

Tok Lexer::read_number() {
  const size_t n = text_.size();
  // Takes digits and points without counting the points; from_chars() below stops early on 1.2.3
  // and the text is then refused.
  size_t start = pos_;
  while (pos_ < n && (is_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    // An e counts as an exponent only with a digit behind it or behind its sign; otherwise 1e is
    // the number 1 followed by the word e.
    size_t at = pos_ + 1;
    if (at < n && (text_[at] == '+' || text_[at] == '-')) ++at;
    if (at < n && is_digit(text_[at])) {
      while (at < n && is_digit(text_[at])) ++at;
      pos_ = at;
    }
  }
  std::string_view num = text_.substr(start, pos_ - start);
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ptr != num.data() + num.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    throw Error("not a number: " + quote_debug(num));
  // from_chars() leaves v untouched in this case, so the value has to be worked out from the text.
  if (ec == std::errc::result_out_of_range) v = out_of_range_value(num);
  return Tok::number(v);
}

Tok Lexer::read_word() {
  const size_t n = text_.size();
  size_t start = pos_;
  bool ascii = true;
  while (pos_ < n) {
    unsigned char b = static_cast<unsigned char>(text_[pos_]);
    if (b < 0x80) {
      if (!continues_word(b)) break;
      ++pos_;
      continue;
    }
    size_t at = pos_;
    if (!continues_word(unicode::next_code_point(text_, at))) break;
    ascii = false;
    pos_ = at;
  }
  std::string raw(text_.substr(start, pos_ - start));
  std::string upper;
  if (ascii) {
    upper = raw;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  } else {
    upper = unicode::to_upper(raw);
  }
  return Tok::word(std::move(raw), std::move(upper));
}

Tok Lexer::read_operator() {
  // The first match wins, so an operator must stand before its own prefixes: with < ahead of <=,
  // the text <= would come out as two tokens.
  static constexpr std::string_view kOps[] = {"!~*", "!~", "~*", "<>", "!=", ">=", "<=", "||", "::",
                                              "%",   "*",  "+",  "-",  "/",  "<",  "=",  ">",  "~"};
  std::string_view rest = text_.substr(pos_, 3);
  for (std::string_view op : kOps) {
    if (rest.substr(0, op.size()) == op) {
      pos_ += op.size();
      return Tok::of(Tok::Kind::Op, std::string(op));
    }
  }
  char c = text_[pos_];
  // strchr() also finds the terminating zero, so a NUL character in the text has to be excluded
  // separately.
  if (std::strchr("(),.;[]", c) && c != '\0') {
    ++pos_;
    return Tok::punctuation(c);
  }
  size_t at = pos_;
  char32_t cp = unicode::next_code_point(text_, at);
  std::string msg = "unexpected character ";
  append_char_debug(msg, cp);
  msg += " in SQL";
  throw Error(std::move(msg));
}

std::vector<Tok> lex(std::string_view text) {
  Lexer lexer(text);
  std::vector<Tok> out;
  do {
    out.push_back(lexer.next());
  } while (out.back().kind != Tok::Kind::Eof);
  return out;
}

}  // namespace kelm::sqlselect

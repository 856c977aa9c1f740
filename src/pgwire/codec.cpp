/*
 * Reads big-endian integers, NUL-terminated texts and start-up parameters out of message bytes.
 * The take functions advance a cursor that the caller owns, so successive calls walk through one
 * body in field order; integers throw when bytes run short, while texts end where the body does.
 */
#include "pgwire/codec.h"

#include "common/quote.h"
#include "common/unicode.h"

namespace kelm::pgwire {

int16_t take_i16(std::string_view body, size_t& pos) {
  // The first test keeps the unsigned subtraction from wrapping when pos is already past the end.
  if (pos > body.size() || body.size() - pos < 2) throw Truncated{};
  int16_t v = be_i16(body.data() + pos);
  pos += 2;
  return v;
}

int32_t take_i32(std::string_view body, size_t& pos) {
  if (pos > body.size() || body.size() - pos < 4) throw Truncated{};
  int32_t v = be_i32(body.data() + pos);
  pos += 4;
  return v;
}

std::string take_cstr(std::string_view body, size_t& pos) {
  if (pos >= body.size()) {
    pos = std::max(pos, body.size());
    return {};
  }
  size_t nul = body.find('\0', pos);
  std::string_view text = body.substr(pos, nul == std::string_view::npos ? nul : nul - pos);
  pos = nul == std::string_view::npos ? body.size() : nul + 1;
  return unicode::lossy_utf8(text);
}

std::map<std::string, std::string> parse_startup_params(std::string_view body) {
  std::map<std::string, std::string> params;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t name_end = body.find('\0', pos);
    if (name_end == std::string_view::npos) break;  // a name without a value
    if (name_end == pos) break;                     // the terminator
    std::string name = unicode::lossy_utf8(body.substr(pos, name_end - pos));
    pos = name_end + 1;
    size_t value_end = body.find('\0', pos);
    bool cut = value_end == std::string_view::npos;
    // An unterminated last value is still kept and runs to the end of the body.
    if (cut) value_end = body.size();
    params[std::move(name)] = unicode::lossy_utf8(body.substr(pos, value_end - pos));
    if (cut) break;
    pos = value_end + 1;
  }
  return params;
}

std::string debug_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string cp;
  // The byte is taken as a code point, so 0xE9 becomes the two UTF-8 bytes of U+00E9.
  unicode::append_utf8(cp, c);
  std::string q = quote_debug(cp);  // "…" with the text's escapes
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace kelm::pgwire

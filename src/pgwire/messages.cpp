/*
 * Lays out backend messages byte by byte in an Out buffer. The put_ functions append to the
 * caller's buffer, so several messages can share one write, while the others fill a buffer of
 * their own and return its bytes. A message opens with a zero length that is patched once its body
 * is complete, so the body's size need not be known beforehand.
 */
#include "pgwire/messages.h"

namespace kelm::pgwire {

// A NUL left inside would end the string early and shift every field after it: "a\0b" goes out as
// "ab" and one NUL.
void Out::cstr(std::string_view text) {
  for (;;) {
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) {
      buf_.append(text);
      break;
    }
    buf_.append(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  buf_.push_back('\0');
}

namespace {

void put_status(Out& out, char type, std::string_view severity, std::string_view sqlstate,
                std::string_view message) {
  out.begin(type);
  out.byte('S');
  out.cstr(severity);
  out.byte('C');
  out.cstr(sqlstate);
  out.byte('M');
  out.cstr(message);
  // A zero where the next field's code would stand ends the field list.
  out.byte('\0');
  out.finish();
}

std::string empty_msg(char type) {
  Out o;
  put_empty(o, type);
  return o.take();
}

}  // namespace

void put_err(Out& out, std::string_view sqlstate, std::string_view message) {
  put_status(out, 'E', "ERROR", sqlstate, message);
}

ErrorResponse err_msg(std::string_view sqlstate, std::string_view message) {
  Out o;
  put_err(o, sqlstate, message);
  return ErrorResponse{o.take()};
}

std::string notice_msg(std::string_view severity, std::string_view sqlstate,
                       std::string_view message) {
  Out o;
  put_status(o, 'N', severity, sqlstate, message);
  return o.take();
}

// With no body the length is 4, since it counts its own four bytes but not the type byte.
void put_empty(Out& out, char type) {
  out.begin(type);
  out.finish();
}

std::string ready(char status) {
  Out o = Out::msg('Z');
  o.byte(status);
  return o.take();
}

std::string parse_complete() {
  return empty_msg('1');
}
std::string bind_complete() {
  return empty_msg('2');
}
std::string close_complete() {
  return empty_msg('3');
}
std::string no_data() {
  return empty_msg('n');
}
std::string portal_suspended() {
  return empty_msg('s');
}

void put_command_complete(Out& out, std::string_view tag) {
  out.begin('C');
  out.cstr(tag);
  out.finish();
}

std::string parameter_description(std::span<const int32_t> oids) {
  Out o = Out::msg('t');
  o.i16(static_cast<int16_t>(oids.size()));
  for (int32_t oid : oids) o.i32(oid);
  return o.take();
}

void put_row_description(Out& out, std::span<const Col> columns, std::span<const int32_t> oids,
                         std::span<const int16_t> formats) {
  out.begin('T');
  out.i16(static_cast<int16_t>(columns.size()));
  for (size_t i = 0; i < columns.size(); ++i) {
    out.cstr(columns[i].name);
    out.i32(0);
    out.i16(static_cast<int16_t>(i + 1));
    // Either list may be shorter than the columns: with three columns and one OID, the last two
    // are described as text.
    out.i32(i < oids.size() ? oids[i] : kOidText);
    out.i16(-1);
    out.i32(-1);
    out.i16(i < formats.size() ? formats[i] : 0);
  }
  out.finish();
}

}  // namespace kelm::pgwire

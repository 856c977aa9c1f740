// Expected bytes for the protocol tests, built through the endpoint's own
// encoders (the put_ functions), one finished message or cell at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pgwire/cells.h"
#include "pgwire/messages.h"

namespace kelm::pgwire {

inline std::string command_complete(std::string_view tag) {
  Out o;
  put_command_complete(o, tag);
  return o.take();
}

inline std::string row_description_fmt(std::span<const Col> columns, std::span<const int32_t> oids,
                                       std::span<const int16_t> formats) {
  Out o;
  put_row_description(o, columns, oids, formats);
  return o.take();
}

// A DataRow of ready cells; none is NULL.
inline std::string data_row_bytes(std::span<const std::optional<std::string>> cells) {
  Out o = Out::msg('D');
  o.i16(static_cast<int16_t>(cells.size()));
  for (const auto& c : cells) {
    if (!c) {
      o.i32(-1);
    } else {
      o.i32(static_cast<int32_t>(c->size()));
      o.bytes(*c);
    }
  }
  return o.take();
}

// The bytes of a cell put into an empty buffer: none for NULL.
inline std::optional<std::string> cell_bytes(const Out& o) {
  const std::string& b = o.buf();
  if (b.size() < 4) return std::nullopt;
  int32_t len = 0;
  for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(b[i]);
  if (len < 0) return std::nullopt;
  return b.substr(4);
}

// The text cell of a value (none: NULL).
inline std::optional<std::string> cell(const json::value* value) {
  Out o;
  put_text_cell(o, value);
  return cell_bytes(o);
}

// The binary cell of a value as type `oid`, or the error text.
inline std::variant<std::optional<std::string>, std::string> cell_binary(const json::value* value,
                                                                         int32_t oid) {
  Out o;
  if (auto err = put_binary_cell(o, value, oid)) return *err;
  return cell_bytes(o);
}

}  // namespace kelm::pgwire

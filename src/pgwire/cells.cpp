/*
 * Encodes JSON values as DataRow cells and finds a column's value in a result row. A cell is built
 * directly in the output buffer: both put functions write a placeholder length, append the content
 * behind it, then patch the real length in. The text form goes through append_text alone, while
 * the binary form branches on the type OID and can fail, in which case the error text is handed
 * up.
 */
#include "pgwire/cells.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>

#include "kelmql/rows.h"

namespace kelm::pgwire {

namespace {

void append_text(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      break;
    case boost::json::kind::bool_:
      out.push_back(v.get_bool() ? 't' : 'f');
      break;
    default:
      json::write(out, v);
  }
}

// Must only see non-null values: the default branch calls whatever is left a number, and
// put_binary_cell has dealt with null before binary runs.
std::string_view kind_name(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::object:
      return "an object";
    default:
      return "a number";
  }
}

std::string wrong_kind(const json::value& v, int32_t oid) {
  return fmt::format(
      "cannot send {} in binary format as type OID {} \u2014 the field holds more than one type "
      "across documents, so it cannot be described by a single Postgres type. Select it with a "
      "text cast, or use a text-format client",
      kind_name(v), oid);
}

// Sends the lowest `bytes` bytes, highest first: 258 in 4 bytes becomes 00 00 01 02. A negative
// number arrives in two's complement, so -2 in 2 bytes is FF FE.
void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The value as a signed 64-bit integer, or the error text.
std::variant<int64_t, std::string> as_int(const json::value& v, int32_t oid) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::string("not an integer");
    return static_cast<int64_t>(v.get_uint64());
  }
  // A double is refused even when its value is whole, such as 3.0; nothing is rounded to fit.
  if (v.is_double()) return std::string("not an integer");
  return wrong_kind(v, oid);
}

// Appends the binary form of a non-null value; returns the error text on failure.
std::optional<std::string> binary(std::string& out, const json::value& v, int32_t oid) {
  switch (oid) {
    case kOidBool:
      if (!v.is_bool()) return wrong_kind(v, oid);
      out.push_back(v.get_bool() ? 1 : 0);
      return std::nullopt;
    case kOidName:
    case kOidText:
    case kOidJson:
    case kOidUnknown:
    case kOidVarchar:
      append_text(out, v);
      return std::nullopt;
    case kOidJsonb:
      // The binary form of jsonb starts with a version byte, 1, ahead of the text.
      out.push_back(1);
      append_text(out, v);
      return std::nullopt;
    case kOidInt8:
    case kOidInt2:
    case kOidInt4: {
      auto n = as_int(v, oid);
      if (auto* e = std::get_if<std::string>(&n)) return std::move(*e);
      int64_t i = std::get<int64_t>(n);
      // The range is checked before put_be, which would silently drop the high bytes: 40000 is
      // refused as int2 but goes out as int4.
      if (oid == kOidInt2) {
        if (i < INT16_MIN || i > INT16_MAX) return fmt::format("{} does not fit in int2", i);
        put_be(out, static_cast<uint64_t>(i), 2);
      } else if (oid == kOidInt4) {
        if (i < INT32_MIN || i > INT32_MAX) return fmt::format("{} does not fit in int4", i);
        put_be(out, static_cast<uint64_t>(i), 4);
      } else {
        put_be(out, static_cast<uint64_t>(i), 8);
      }
      return std::nullopt;
    }
    case kOidFloat4:
    case kOidFloat8: {
      if (!v.is_number()) return wrong_kind(v, oid);
      double d = v.to_number<double>();
      if (oid == kOidFloat4) {
        put_be(out, std::bit_cast<uint32_t>(static_cast<float>(d)), 4);
      } else {
        put_be(out, std::bit_cast<uint64_t>(d), 8);
      }
      return std::nullopt;
    }
    default:
      return wrong_kind(v, oid);
  }
}

}  // namespace

const json::value* field_of(const json::value& row, std::string_view source) {
  const json::object* o = row.if_object();
  if (o == nullptr) return nullptr;
  return o->if_contains(source);
}

const json::value* CellOf::operator()(const NodeRef& row, std::string_view source) const {
  return kelmql::node_row_field(*row, source, scratch_);
}

void put_text_cell(Out& out, const json::value* value) {
  if (value == nullptr || value->is_null()) {
    out.i32(-1);
    return;
  }
  size_t at = out.size();
  out.i32(0);
  append_text(out.buf(), *value);
  // The length leaves out its own 4 bytes: with at = 10 and the text abc, the buffer ends at 17
  // and 17 - 10 - 4 gives 3.
  out.patch_i32(at, static_cast<int32_t>(out.size() - at - 4));
}

std::optional<std::string> put_binary_cell(Out& out, const json::value* value, int32_t oid) {
  if (value == nullptr || value->is_null()) {
    out.i32(-1);
    return std::nullopt;
  }
  size_t at = out.size();
  out.i32(0);
  if (auto err = binary(out.buf(), *value, oid)) {
    // Drops the length placeholder and whatever binary had appended, so a failed cell leaves no
    // trace in the row.
    out.buf().resize(at);
    return err;
  }
  out.patch_i32(at, static_cast<int32_t>(out.size() - at - 4));
  return std::nullopt;
}

std::string fmt_float(double value) {
  if (std::isnan(value)) return "'NaN'";
  if (std::isinf(value)) return value > 0 ? "'Infinity'" : "'-Infinity'";
  // Fixed notation with the shortest digits that read back as the same float.
  char buf[400];
  // 400 characters hold any finite double in fixed notation; the smallest positive one, 5e-324,
  // takes 326.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace kelm::pgwire

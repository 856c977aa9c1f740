/*
 * Turns the parameters of a Bind message into SQL literals and writes them over the placeholders,
 * which leaves a statement without parameters. bind_params drives this: it reads the format codes,
 * has decode_param make a literal of each value, reads the result formats, then calls
 * substitute_params. One scanner serves listing, counting and substitution, so they agree on what
 * a placeholder is. No state is kept between calls. Input that cannot be used is reported as
 * BindError, except by probe_sql, which falls back to the unchanged text.
 */
#include "pgwire/params.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "common/quote.h"
#include "common/unicode.h"
#include "pgwire/cells.h"
#include "pgwire/codec.h"
#include "pgwire/messages.h"
#include "pgwire/text.h"

namespace kelm::pgwire {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Walks the text, calling `on_placeholder(number, start, end)` for each
// placeholder outside single-quoted literals. Numbers too large saturate.
template <typename F>
void scan(std::string_view sql, F&& on_placeholder) {
  bool in_literal = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'') {
      // A doubled quote flips the flag twice and so leaves it set: in 'it''s $1' the $1 is still
      // skipped.
      in_literal = !in_literal;
    } else if (!in_literal && c == '$' && i + 1 < sql.size() && is_digit(sql[i + 1])) {
      size_t j = i + 1;
      uint64_t n = 0;
      while (j < sql.size() && is_digit(sql[j])) {
        // The margin below the limit keeps n * 10 + 9 from wrapping. A saturated n stays above the
        // threshold, so further digits cannot bring it back to a small, valid-looking number.
        n = n > UINT64_MAX / 10 - 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(sql[j] - '0');
        ++j;
      }
      on_placeholder(n, i, j);
      // The loop's own increment then lands just past the digits, so a quote or another
      // placeholder directly there is still seen.
      i = j - 1;
    }
  }
}

// Reads as a 64-bit float: optional sign, digits with an optional point and
// exponent, or inf / infinity / nan in any case. `non_finite` tells the words.
bool float_text(std::string_view s, bool& non_finite) {
  non_finite = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (equals_ci(s, "inf") || equals_ci(s, "infinity") || equals_ci(s, "nan")) {
    non_finite = true;
    return true;
  }
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while "", "-"
  // and "." do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

uint64_t be_uint(std::string_view b) {
  uint64_t v = 0;
  // The cast to unsigned char stops a byte such as 0xFF from being sign-extended and setting all
  // the higher bits. Bytes 01 02 give 258.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

void need_length(int32_t oid, size_t want, size_t got) {
  if (got != want) {
    throw BindError{
        fmt::format("binary parameter of type OID {} should be {} bytes, got {}", oid, want, got)};
  }
}

std::string decode_binary(std::string_view b, int32_t oid) {
  switch (oid) {
    case 0:
    case kOidName:
    case kOidText:
    case kOidJson:
    case kOidUnknown:
    case kOidVarchar:
      return quote_literal(unicode::lossy_utf8(b));
    case kOidJsonb:
      // Binary jsonb starts with a version byte, 1, which is not part of the JSON text.
      if (!b.empty() && b[0] == 1) b.remove_prefix(1);
      return quote_literal(unicode::lossy_utf8(b));
    case kOidBool:
      // The length is checked first, so that b[0] exists.
      need_length(oid, 1, b.size());
      return b[0] != 0 ? "TRUE" : "FALSE";
    case kOidInt8:
      need_length(oid, 8, b.size());
      return std::to_string(static_cast<int64_t>(be_uint(b)));
    case kOidInt2:
      need_length(oid, 2, b.size());
      // Narrowing to the column's width brings the sign back: FF FE is read as 65534 and becomes
      // -2.
      return std::to_string(static_cast<int16_t>(be_uint(b)));
    case kOidInt4:
      need_length(oid, 4, b.size());
      return std::to_string(static_cast<int32_t>(be_uint(b)));
    case kOidOid:
      need_length(oid, 4, b.size());
      // An OID is unsigned, so values from 2^31 up stay positive here, unlike int4.
      return std::to_string(static_cast<uint32_t>(be_uint(b)));
    case kOidFloat4:
      need_length(oid, 4, b.size());
      return fmt_float(std::bit_cast<float>(static_cast<uint32_t>(be_uint(b))));
    case kOidFloat8:
      need_length(oid, 8, b.size());
      return fmt_float(std::bit_cast<double>(be_uint(b)));
    default:
      throw BindError{fmt::format(
          "parameter type OID {} is not supported in binary format \u2014 the supported set is "
          "bool, int2/int4/int8, float4/float8, text/varchar/json/jsonb. Send it as text, or cast "
          "it in the statement",
          oid)};
  }
}

std::string decode_text(std::string_view b, int32_t oid) {
  std::string text = unicode::lossy_utf8(b);
  switch (oid) {
    case kOidInt8:
    case kOidInt2:
    case kOidInt4:
    case kOidOid:
    case kOidFloat4:
    case kOidFloat8: {
      // Bare only when it reads as a finite number: the words nan and inf
      // written bare would be read as names.
      bool non_finite = false;
      // Bare text enters the statement as it stands, so the whole of it must read as a number: 1e5
      // does, while 12abc and an empty value are quoted.
      if (float_text(text, non_finite) && !non_finite) return text;
      return quote_literal(text);
    }
    case kOidBool:
      for (std::string_view yes : {"1", "t", "on", "yes", "true"}) {
        if (equals_ci(text, yes)) return "TRUE";
      }
      return "FALSE";
    default:
      return quote_literal(text);
  }
}

}  // namespace

std::vector<Placeholder> placeholders(std::string_view sql) {
  std::vector<Placeholder> out;
  scan(sql, [&](uint64_t n, size_t start, size_t end) { out.push_back({n, start, end}); });
  return out;
}

uint64_t param_count(std::string_view sql) {
  uint64_t high = 0;
  // Gaps count too: a statement that uses just $3 needs three values.
  scan(sql, [&](uint64_t n, size_t, size_t) { high = std::max(high, n); });
  return high;
}

std::string substitute_params(std::string_view sql,
                              std::span<const std::optional<std::string>> values) {
  std::string out;
  out.reserve(sql.size() + 16 * values.size());
  size_t copied = 0;
  scan(sql, [&](uint64_t n, size_t start, size_t end) {
    // Zero is refused before n - 1 is used as an index, where it would wrap.
    if (n == 0 || n > values.size()) {
      throw BindError{fmt::format(
          "bind message supplies {} parameter(s) but the statement uses ${}", values.size(), n)};
    }
    out.append(sql.substr(copied, start - copied));
    const auto& v = values[n - 1];
    out.append(v ? *v : "NULL");
    // Positions refer to the original text, which is the one scanned, so a value that itself
    // contains "$2" is not substituted again.
    copied = end;
  });
  out.append(sql.substr(copied));
  return out;
}

std::string probe_sql(std::string_view sql, uint64_t n) {
  try {
    // The cap bounds the allocation when n is huge or saturated. A placeholder above it then
    // throws, and the text comes back unchanged.
    std::vector<std::optional<std::string>> zeros(static_cast<size_t>(std::min<uint64_t>(n, 65536)),
                                                  std::string("0"));
    return substitute_params(sql, zeros);
  } catch (const BindError&) {
    return std::string(sql);
  }
}

std::optional<std::string> decode_param(std::optional<std::string_view> bytes, int16_t format,
                                        int32_t oid) {
  // NULL has no bytes to decode, so neither its format code nor its type is checked.
  if (!bytes) return std::nullopt;
  if (format == 0) return decode_text(*bytes, oid);
  if (format == 1) return decode_binary(*bytes, oid);
  throw BindError{fmt::format("unsupported parameter format code {}", format)};
}

int16_t format_at(std::span<const int16_t> codes, size_t i) {
  if (codes.empty()) return 0;
  // A single code applies to every position: {1} makes all of them binary, while {0, 1} makes the
  // second binary and any past the end text.
  if (codes.size() == 1) return codes[0];
  return i < codes.size() ? codes[i] : 0;
}

BoundText bind_params(std::string_view body, size_t pos, std::string_view sql,
                      std::span<const int32_t> param_oids) {
  try {
    std::vector<int16_t> formats;
    int16_t nf = take_i16(body, pos);
    for (int16_t i = 0; i < nf; ++i) formats.push_back(take_i16(body, pos));

    std::vector<std::optional<std::string>> values;
    int16_t np = take_i16(body, pos);
    for (int16_t i = 0; i < np; ++i) {
      int32_t len = take_i32(body, pos);
      std::optional<std::string_view> bytes;
      // A negative length means NULL; length 0 is an empty value, which is not the same.
      if (len >= 0) {
        // Comparing with the bytes left, rather than adding len to pos, cannot overflow.
        if (body.size() - pos < static_cast<size_t>(len)) {
          throw BindError{"truncated Bind parameter"};
        }
        bytes = body.substr(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
      }
      auto idx = static_cast<size_t>(i);
      int32_t oid = idx < param_oids.size() ? param_oids[idx] : kOidText;
      values.push_back(decode_param(bytes, format_at(formats, idx), oid));
    }

    BoundText bound;
    int16_t nr = take_i16(body, pos);
    for (int16_t i = 0; i < nr; ++i) {
      int16_t code = take_i16(body, pos);
      if (code != 0 && code != 1)
        throw BindError{fmt::format("unknown result format code {}", code)};
      bound.result_formats.push_back(code);
    }
    // Substitution comes last, so a malformed tail of the message is reported before a missing
    // parameter.
    bound.sql = substitute_params(sql, values);
    return bound;
  } catch (const Truncated&) {
    // Callers then have one error type to catch for a bad Bind.
    throw BindError{std::string(kTruncated)};
  }
}

}  // namespace kelm::pgwire

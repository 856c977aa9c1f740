#include "sql/functions.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <unordered_map>

#include "common/error.h"
#include "common/json.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "sql/eval.h"
#include "sql/types.h"

namespace kelm::sqlselect {

namespace {

enum class Fn {
  Text,
  Lower,
  Upper,
  Initcap,
  Length,
  IntCast,
  ToChar,
  Coalesce,
  Nullif,
  QuoteIdent,
  QuoteLiteral,
  Format,
  ArrayLength,
  Cardinality,
  ArrayLower,
  ArrayToString,
  FormatType,
  SizePretty,
  CurrentSetting,
  Now,
  Version,
  DatabaseName,
  CurrentSchema,
  EncodingName,
  BackendPid,
  TxidCurrent,
  IsInRecovery,
  AlwaysTrue,
  AlwaysNull,
  SetReturning,
};

const std::unordered_map<std::string_view, Fn>& library() {
  static const auto* table = new std::unordered_map<std::string_view, Fn>{
      {"text", Fn::Text},
      {"lower", Fn::Lower},
      {"upper", Fn::Upper},
      {"initcap", Fn::Initcap},
      {"length", Fn::Length},
      {"char_length", Fn::Length},
      {"character_length", Fn::Length},
      {"int2", Fn::IntCast},
      {"int4", Fn::IntCast},
      {"int8", Fn::IntCast},
      {"to_char", Fn::ToChar},
      {"coalesce", Fn::Coalesce},
      {"nullif", Fn::Nullif},
      {"quote_ident", Fn::QuoteIdent},
      {"quote_literal", Fn::QuoteLiteral},
      {"format", Fn::Format},
      {"array_length", Fn::ArrayLength},
      {"array_upper", Fn::ArrayLength},
      {"cardinality", Fn::Cardinality},
      {"array_lower", Fn::ArrayLower},
      {"array_to_string", Fn::ArrayToString},
      {"pg_catalog.array_to_string", Fn::ArrayToString},
      {"format_type", Fn::FormatType},
      {"pg_size_pretty", Fn::SizePretty},
      {"current_setting", Fn::CurrentSetting},
      {"now", Fn::Now},
      {"clock_timestamp", Fn::Now},
      {"current_timestamp", Fn::Now},
      {"statement_timestamp", Fn::Now},
      {"version", Fn::Version},
      {"user", Fn::DatabaseName},
      {"current_user", Fn::DatabaseName},
      {"session_user", Fn::DatabaseName},
      {"current_catalog", Fn::DatabaseName},
      {"current_database", Fn::DatabaseName},
      {"pg_get_userbyid", Fn::DatabaseName},
      {"current_schema", Fn::CurrentSchema},
      {"pg_encoding_to_char", Fn::EncodingName},
      {"pg_backend_pid", Fn::BackendPid},
      {"txid_current", Fn::TxidCurrent},
      {"pg_is_in_recovery", Fn::IsInRecovery},
      {"pg_has_role", Fn::AlwaysTrue},
      {"has_table_privilege", Fn::AlwaysTrue},
      {"has_schema_privilege", Fn::AlwaysTrue},
      {"has_database_privilege", Fn::AlwaysTrue},
      {"pg_table_is_visible", Fn::AlwaysTrue},
      {"pg_type_is_visible", Fn::AlwaysTrue},
      {"pg_function_is_visible", Fn::AlwaysTrue},
      {"pg_opclass_is_visible", Fn::AlwaysTrue},
      {"pg_opfamily_is_visible", Fn::AlwaysTrue},
      {"pg_collation_is_visible", Fn::AlwaysTrue},
      {"pg_conversion_is_visible", Fn::AlwaysTrue},
      {"pg_ts_dict_is_visible", Fn::AlwaysTrue},
      {"pg_ts_config_is_visible", Fn::AlwaysTrue},
      {"pg_ts_parser_is_visible", Fn::AlwaysTrue},
      {"pg_ts_template_is_visible", Fn::AlwaysTrue},
      {"pg_statistics_obj_is_visible", Fn::AlwaysTrue},
      {"pg_relation_is_publishable", Fn::AlwaysTrue},
      {"pg_get_expr", Fn::AlwaysNull},
      {"pg_get_viewdef", Fn::AlwaysNull},
      {"pg_get_ruledef", Fn::AlwaysNull},
      {"pg_get_indexdef", Fn::AlwaysNull},
      {"pg_get_triggerdef", Fn::AlwaysNull},
      {"pg_get_constraintdef", Fn::AlwaysNull},
      {"pg_get_partkeydef", Fn::AlwaysNull},
      {"pg_get_partition_constraintdef", Fn::AlwaysNull},
      {"pg_get_functiondef", Fn::AlwaysNull},
      {"pg_get_function_arguments", Fn::AlwaysNull},
      {"pg_get_function_identity_arguments", Fn::AlwaysNull},
      {"pg_get_function_result", Fn::AlwaysNull},
      {"pg_get_serial_sequence", Fn::AlwaysNull},
      {"pg_get_statisticsobjdef", Fn::AlwaysNull},
      {"pg_get_statisticsobjdef_columns", Fn::AlwaysNull},
      {"obj_description", Fn::AlwaysNull},
      {"col_description", Fn::AlwaysNull},
      {"shobj_description", Fn::AlwaysNull},
      {"pg_table_size", Fn::AlwaysNull},
      {"pg_indexes_size", Fn::AlwaysNull},
      {"pg_relation_size", Fn::AlwaysNull},
      {"pg_total_relation_size", Fn::AlwaysNull},
      {"pg_database_size", Fn::AlwaysNull},
      {"pg_relation_filepath", Fn::AlwaysNull},
      {"pg_tablespace_location", Fn::AlwaysNull},
      {"unnest", Fn::SetReturning},
      {"generate_series", Fn::SetReturning},
  };
  return *table;
}

// Argument i's value; NULL when the call has no argument i.
Value arg(const std::vector<Expr>& args, size_t i, const Bound& b) {
  return i < args.size() ? eval(args[i], b) : Value();
}

std::string text_of(const Value& v) {
  return as_text(v);
}

// Argument i viewed in place where possible (see eval_view); NULL when absent.
const Value& arg_view(const std::vector<Expr>& args, size_t i, const Bound& b, Slot& slot) {
  return i < args.size() ? eval_view(args[i], b, slot) : json::null_value();
}

Value string_value(std::string_view s) {
  return Value(boost::json::string(s));
}

// Saturating double -> int64 (NaN gives 0).
int64_t saturate_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

Value format(const std::vector<Expr>& args, const Bound& b) {
  Value fv = arg(args, 0, b);
  std::string fmt_text = text_of(fv);
  std::string out;
  size_t next = 1;
  for (size_t i = 0; i < fmt_text.size(); ++i) {
    char c = fmt_text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == fmt_text.size()) throw Error("format(): unsupported conversion %");
    char conv = fmt_text[++i];
    if (conv == '%') {
      out.push_back('%');
    } else if (conv == 's' || conv == 'I') {
      append_text(out, arg(args, next++, b));
    } else if (conv == 'L') {
      Value v = arg(args, next++, b);
      if (v.is_null()) {
        out += "NULL";
      } else {
        append_quote_literal(out, text_of(v));
      }
    } else {
      // Name the whole character after the '%', not just its first byte.
      size_t end = i;
      unicode::next_code_point(fmt_text, end);
      throw Error("format(): unsupported conversion %" + fmt_text.substr(i, end - i));
    }
  }
  return Value(out);
}

Value current_setting(const std::vector<Expr>& args, const Bound& b) {
  Value name = arg(args, 0, b);
  if (name.is_null()) return Value();
  std::string lowered = unicode::to_lower(text_of(name));
  if (auto v = setting_value(lowered)) return Value(*v);
  Value missing_ok = arg(args, 1, b);
  if (is_true(missing_ok)) return Value();
  throw Error(fmt::format("unrecognized configuration parameter \"{}\"", lowered));
}

Value array_to_string(const std::vector<Expr>& args, const Bound& b) {
  Value a = arg(args, 0, b);
  if (!a.is_array()) return Value();
  Value sep = arg(args, 1, b);
  std::string sep_text = text_of(sep);
  std::string out;
  bool first = true;
  for (const Value& e : a.get_array()) {
    if (!first) out += sep_text;
    first = false;
    append_text(out, e);
  }
  return Value(out);
}

}  // namespace

size_t code_points(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string initcap(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t cp = unicode::next_code_point(text, i);
    if (!unicode::is_alphanumeric(cp)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // Title case of the word's first character (full mapping: ß gives Ss).
    icu::UnicodeString first(static_cast<UChar32>(cp));
    first.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE);
    first.toUTF8String(out);
    size_t word_end = i;
    while (word_end < text.size()) {
      size_t j = word_end;
      if (!unicode::is_alphanumeric(unicode::next_code_point(text, j))) break;
      word_end = j;
    }
    out += unicode::to_lower(text.substr(i, word_end - i));
    i = word_end;
  }
  return out;
}

std::string version_text() {
  return std::string(pg_identity::kVersionText);
}

std::optional<std::string> setting_value(std::string_view name) {
  if (auto v = pg_identity::setting_value(name)) return std::string(*v);
  return std::nullopt;
}

std::string size_pretty(double x) {
  static constexpr const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
  size_t unit = 0;
  while (std::fabs(x) >= 10240 && unit + 1 < std::size(kUnits)) {
    x /= 1024;
    ++unit;
  }
  return fmt::format("{} {}", saturate_i64(std::round(x)), kUnits[unit]);
}

std::string utc_timestamp_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400, rem = seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}+00", y, m, d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

Value eval_func(std::string_view name, const std::vector<Expr>& args, const Bound& b) {
  const auto& lib = library();
  auto it = lib.find(name);
  if (it == lib.end()) {
    if (is_aggregate(name)) {
      throw Error(fmt::format(
          "{}() is an aggregate, which is only meaningful over a whole result set \u2014 it is "
          "evaluated by the executor, never per row",
          name));
    }
    throw Error(fmt::format(
        "the function {}() is not implemented. It is refused rather than answered with NULL, "
        "because a NULL column reads as missing DATA rather than a missing feature",
        name));
  }
  switch (it->second) {
    case Fn::Text:
    case Fn::ToChar: {
      Value v = arg(args, 0, b);
      if (v.is_null() || v.is_string()) return v;
      return Value(text_of(v));
    }
    case Fn::Lower:
    case Fn::Upper:
    case Fn::Initcap: {
      Slot slot;
      const Value& v = arg_view(args, 0, b, slot);
      if (v.is_null()) return Value();
      std::string buf;
      std::string_view t = text_view(v, buf);
      if (it->second == Fn::Lower) return Value(unicode::to_lower(t));
      if (it->second == Fn::Upper) return Value(unicode::to_upper(t));
      return Value(initcap(t));
    }
    case Fn::Length: {
      Slot slot;
      const Value& v = arg_view(args, 0, b, slot);
      if (v.is_null()) return Value();
      std::string buf;
      return Value(static_cast<uint64_t>(code_points(text_view(v, buf))));
    }
    case Fn::IntCast: {
      Slot slot;
      auto x = num(arg_view(args, 0, b, slot));
      return x ? from_f64(std::trunc(*x)) : Value();
    }
    case Fn::Coalesce:
      for (const Expr& e : args) {
        Value v = eval(e, b);
        if (!v.is_null()) return v;
      }
      return Value();
    case Fn::Nullif: {
      Value a = arg(args, 0, b);
      Value c = arg(args, 1, b);
      return cmp_values(a, c) == Order::Equal ? Value() : a;
    }
    case Fn::QuoteIdent: {
      Value v = arg(args, 0, b);
      return v.is_string() ? v : Value(text_of(v));
    }
    case Fn::QuoteLiteral:
      return Value(quote_literal(text_of(arg(args, 0, b))));
    case Fn::Format:
      return format(args, b);
    case Fn::ArrayLength:
    case Fn::Cardinality: {
      Value a = arg(args, 0, b);
      if (!a.is_array()) return Value();
      size_t n = a.get_array().size();
      if (n == 0 && it->second == Fn::ArrayLength) return Value();
      return Value(static_cast<uint64_t>(n));
    }
    case Fn::ArrayLower: {
      Value a = arg(args, 0, b);
      if (!a.is_array() || a.get_array().empty()) return Value();
      return Value(uint64_t{1});
    }
    case Fn::ArrayToString:
      return array_to_string(args, b);
    case Fn::FormatType: {
      Value v = arg(args, 0, b);
      if (v.is_null()) return v;
      int32_t oid = 25;
      if (auto x = num(v)) {
        oid = std::isnan(*x)        ? 0
              : *x >= 2147483647.0  ? INT32_MAX
              : *x <= -2147483648.0 ? INT32_MIN
                                    : static_cast<int32_t>(*x);
      }
      return string_value(sqltypes::type_name_pub(oid));
    }
    case Fn::SizePretty: {
      auto x = num(arg(args, 0, b));
      return x ? Value(size_pretty(*x)) : Value();
    }
    case Fn::CurrentSetting:
      return current_setting(args, b);
    case Fn::Now: {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      return Value(utc_timestamp_text(secs));
    }
    case Fn::Version:
      return Value(version_text());
    case Fn::DatabaseName:
      return string_value(kDatabaseName);
    case Fn::CurrentSchema:
      return string_value(pg_identity::kSchema);
    case Fn::EncodingName:
      return string_value(pg_identity::kEncoding);
    case Fn::BackendPid:
      return from_f64(static_cast<double>(getpid()));
    case Fn::TxidCurrent:
      return Value(uint64_t{0});
    case Fn::IsInRecovery:
      return Value(false);
    case Fn::AlwaysTrue:
      return Value(true);
    case Fn::AlwaysNull:
      return Value();
    case Fn::SetReturning:
      throw Error(fmt::format(
          "{}() returns a set of rows \u2014 write it in FROM, not in the select list", name));
  }
  return Value();
}

}  // namespace kelm::sqlselect

/*
 * Answers the scalar function calls of SQL expressions from one constant table of names, handlers
 * and purity flags. eval_func looks the name up and hands the handler the unevaluated argument
 * expressions with the current row, so an argument the handler does not reach is never computed
 * and cannot fail. Argument counts are not checked: a missing argument reads as NULL and a surplus
 * one is ignored. The join code consults the same table through is_pure_function before it uses a
 * call in a hash key. The one state kept between calls is the lookup index, built on first use and
 * not changed afterwards.
 */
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
#include "sql/finish.h"
#include "sql/types.h"

namespace kelm::sqlselect {

namespace {

// Argument i's value; NULL when the call has no argument i.
Value arg(const std::vector<Expr>& args, size_t i, const Bound& b) {
  // Each call evaluates the expression again, so handlers fetch an argument once and keep the
  // value.
  return i < args.size() ? eval(args[i], b) : Value();
}

std::string text_of(const Value& v) {
  return as_text(v);
}

// Argument i viewed in place where possible (see eval_view); NULL when absent.
const Value& arg_view(const std::vector<Expr>& args, size_t i, const Bound& b, Slot& slot) {
  // Both branches must yield a reference that outlives this call, hence the shared null object
  // instead of a temporary Value(). Callers keep the slot in their own frame for as long as they
  // use the result.
  return i < args.size() ? eval_view(args[i], b, slot) : json::null_value();
}

Value string_value(std::string_view s) {
  return Value(boost::json::string(s));
}

// Saturating double -> int64 (NaN gives 0).
int64_t saturate_i64(double x) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(x)) return 0;
  // The bound is 2^63, which a double holds exactly; INT64_MAX itself would round up to it. With
  // >= every value that reaches the cast fits.
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// Copies the text byte by byte and replaces each conversion with the next argument. For example,
// format('%s=%L', 'a', NULL) gives a=NULL.
Value format(const std::vector<Expr>& args, const Bound& b) {
  Value fv = arg(args, 0, b);
  std::string fmt_text = text_of(fv);
  std::string out;
  // Argument 0 is the format text, so the values start at 1. Only a conversion that takes a value
  // advances this; %% does not.
  size_t next = 1;
  for (size_t i = 0; i < fmt_text.size(); ++i) {
    char c = fmt_text[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Checked before i moves on, or the string's terminating zero would be taken for the
    // conversion character.
    if (i + 1 == fmt_text.size()) throw Error("format(): unsupported conversion %");
    char conv = fmt_text[++i];
    if (conv == '%') {
      out.push_back('%');
    } else if (conv == 's' || conv == 'I') {
      append_text(out, arg(args, next++, b));
    } else if (conv == 'L') {
      Value v = arg(args, next++, b);
      // An SQL NULL becomes the bare word NULL, without quotes. A conversion with no argument left
      // ends here too, since arg gives NULL for it.
      if (v.is_null()) {
        out += "NULL";
      } else {
        append_quote_literal(out, text_of(v));
      }
    } else {
      // Name the whole character after the '%', not just its first byte.
      size_t end = i;
      // Moves end past the character that starts at i, so the substr below takes all of its bytes
      // and the message stays valid UTF-8.
      unicode::next_code_point(fmt_text, end);
      throw Error("format(): unsupported conversion %" + fmt_text.substr(i, end - i));
    }
  }
  return Value(out);
}

// The name is matched in lower case, and the error shows it that way. A NULL name gives NULL
// without any lookup.
Value current_setting(const std::vector<Expr>& args, const Bound& b) {
  Value name = arg(args, 0, b);
  if (name.is_null()) return Value();
  std::string lowered = unicode::to_lower(text_of(name));
  if (auto v = setting_value(lowered)) return Value(*v);
  // Evaluated only once the name has proved unknown, so a failing second argument does not disturb
  // a setting that exists.
  Value missing_ok = arg(args, 1, b);
  if (is_true(missing_ok)) return Value();
  throw Error(fmt::format("unrecognized configuration parameter \"{}\"", lowered));
}

Value array_to_string(const std::vector<Expr>& args, const Bound& b) {
  Value a = arg(args, 0, b);
  // Covers NULL and any other value that is not an array; the separator is then not evaluated.
  if (!a.is_array()) return Value();
  Value sep = arg(args, 1, b);
  std::string sep_text = text_of(sep);
  std::string out;
  // A flag rather than a test for empty output, because a first element with empty text must still
  // be followed by a separator. An empty array gives an empty string, not NULL.
  bool first = true;
  for (const Value& e : a.get_array()) {
    if (!first) out += sep_text;
    first = false;
    append_text(out, e);
  }
  return Value(out);
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  // Counts the bytes that do not continue a UTF-8 character (continuation bytes are 10xxxxxx). The
  // two bytes C3 A9 of é therefore count as 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string size_pretty(double x) {
  static constexpr const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
  size_t unit = 0;
  // Moves to the next unit only from 10240 up, so 10239 stays "10239 bytes" and 10240 becomes "10
  // kB". PB is the last unit, and larger sizes just grow in it. fabs lets negative sizes scale the
  // same way.
  while (std::fabs(x) >= 10240 && unit + 1 < std::size(kUnits)) {
    x /= 1024;
    ++unit;
  }
  // Rounding happens once, after all the divisions, so no error builds up from unit to unit.
  return fmt::format("{} {}", saturate_i64(std::round(x)), kUnits[unit]);
}

}  // namespace

// Walks the text by code point, copying what lies between words unchanged and handling each word
// in one pass: "hello wORLD" gives "Hello World". A digit counts as part of a word, so "1ST" gives
// "1st".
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
    // The root locale keeps the result independent of the locale the process runs in.
    first.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE);
    first.toUTF8String(out);
    size_t word_end = i;
    while (word_end < text.size()) {
      // j is a trial position: word_end moves only past characters that belong to the word, so the
      // one that ends it is left for the outer loop to copy.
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

std::string utc_timestamp_text(int64_t seconds) {
  // Besides fixing the answer for negative input, this keeps the divisions below on non-negative
  // numbers, where truncating equals rounding down.
  if (seconds < 0) seconds = 0;
  int64_t days = seconds / 86400, rem = seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day at the end of the year. 146097
  // days make one 400-year era, and doe is the day within it. For 2000-02-29, days is 11016, z is
  // 730484, era is 4 and doe is 146096.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The year within the era, 0 to 399: the corrections take out the leap days before dividing by
  // 365. In the example, (146096 - 100 + 4 - 1) / 365 gives 399, so y is 1999 and doy is 365.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March as 0. Five months in a row from March have 153 days, which the integer
  // arithmetic spreads correctly. A doy of 365 gives mp 11 and d = 365 - 337 + 1 = 29.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one more:
  // 1999 becomes 2000 in the example.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}+00", y, m, d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

namespace {

// ---------------------------------------------------------------------------
// The handlers of the table below, one per behaviour.

Value fn_text(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Value v = arg(args, 0, b);
  // Strings and NULL pass through unchanged; only other values are converted to text.
  if (v.is_null() || v.is_string()) return v;
  return Value(text_of(v));
}

// A text function of the first argument; NULL stays NULL.
template <std::string (*F)(std::string_view)>
Value fn_on_text(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Slot slot;
  const Value& v = arg_view(args, 0, b, slot);
  if (v.is_null()) return Value();
  // Storage for text_view when the value has no text to point at. It must live until F has
  // returned.
  std::string buf;
  return Value(F(text_view(v, buf)));
}

// This and upper_text have exactly the signature that fn_on_text requires of its template
// argument.
std::string lower_text(std::string_view t) {
  return unicode::to_lower(t);
}
std::string upper_text(std::string_view t) {
  return unicode::to_upper(t);
}

// Counts code points, not bytes, so accented letters are not counted twice.
Value fn_length(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Slot slot;
  const Value& v = arg_view(args, 0, b, slot);
  if (v.is_null()) return Value();
  std::string buf;
  return Value(static_cast<uint64_t>(code_points(text_view(v, buf))));
}

Value fn_int_cast(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Slot slot;
  auto x = num(arg_view(args, 0, b, slot));
  // The fraction is cut off toward zero, so -2.7 gives -2. An argument that num finds no number in
  // gives NULL.
  return x ? from_f64(std::trunc(*x)) : Value();
}

// Stops at the first value that is not NULL, so later arguments are not evaluated and their
// failures do not show.
Value fn_coalesce(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  for (const Expr& e : args) {
    Value v = eval(e, b);
    if (!v.is_null()) return v;
  }
  return Value();
}

Value fn_nullif(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Value a = arg(args, 0, b);
  Value c = arg(args, 1, b);
  // Only a definite Equal gives NULL; a pair without an order returns the first argument. A NULL
  // first argument gives NULL on either path.
  return cmp_values(a, c) == Order::Equal ? Value() : a;
}

Value fn_quote_ident(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Value v = arg(args, 0, b);
  return v.is_string() ? v : Value(text_of(v));
}

Value fn_quote_literal(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  return Value(quote_literal(text_of(arg(args, 0, b))));
}

Value fn_format(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  return format(args, b);
}

// array_length and array_upper: NULL for an empty array; cardinality: 0.
template <bool EmptyIsNull>
Value fn_array_size(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Value a = arg(args, 0, b);
  if (!a.is_array()) return Value();
  size_t n = a.get_array().size();
  // The two instances differ only here; a value that is not an array has already given NULL in
  // both.
  if (n == 0 && EmptyIsNull) return Value();
  return Value(static_cast<uint64_t>(n));
}

// Arrays count from 1, so together with array_upper this spans 1 to n, and both are NULL for an
// empty array.
Value fn_array_lower(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Value a = arg(args, 0, b);
  if (!a.is_array() || a.get_array().empty()) return Value();
  return Value(uint64_t{1});
}

Value fn_array_to_string(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  return array_to_string(args, b);
}

Value fn_format_type(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  Value v = arg(args, 0, b);
  if (v.is_null()) return v;
  // Kept when the argument is neither NULL nor readable as a number.
  int32_t oid = 25;
  if (auto x = num(v)) {
    // Clamps before the cast, because converting NaN or a double outside the int32 range is
    // undefined.
    oid = std::isnan(*x)        ? 0
          : *x >= 2147483647.0  ? INT32_MAX
          : *x <= -2147483648.0 ? INT32_MIN
                                : static_cast<int32_t>(*x);
  }
  return string_value(sqltypes::type_name_pub(oid));
}

Value fn_size_pretty(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  auto x = num(arg(args, 0, b));
  return x ? Value(size_pretty(*x)) : Value();
}

Value fn_current_setting(std::string_view, const std::vector<Expr>& args, const Bound& b) {
  return current_setting(args, b);
}

// Reads the clock on every call, so two rows of one statement can differ. The result is text in
// whole seconds, not a separate time type.
Value fn_now(std::string_view, const std::vector<Expr>&, const Bound&) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return Value(utc_timestamp_text(secs));
}

Value fn_version(std::string_view, const std::vector<Expr>&, const Bound&) {
  return Value(version_text());
}

// Serves the user names as well as the database name, since this server reports one name for both.
Value fn_database_name(std::string_view, const std::vector<Expr>&, const Bound&) {
  return string_value(kDatabaseName);
}

Value fn_current_schema(std::string_view, const std::vector<Expr>&, const Bound&) {
  return string_value(pg_identity::kSchema);
}

Value fn_encoding_name(std::string_view, const std::vector<Expr>&, const Bound&) {
  return string_value(pg_identity::kEncoding);
}

Value fn_backend_pid(std::string_view, const std::vector<Expr>&, const Bound&) {
  // Passes through double only to use the common number constructor; a process id is small enough
  // to stay exact.
  return from_f64(static_cast<double>(getpid()));
}

Value fn_zero(std::string_view, const std::vector<Expr>&, const Bound&) {
  return Value(uint64_t{0});
}

Value fn_false(std::string_view, const std::vector<Expr>&, const Bound&) {
  return Value(false);
}

// The arguments are not even evaluated, so the answer is the same for objects that do not exist.
Value fn_true(std::string_view, const std::vector<Expr>&, const Bound&) {
  return Value(true);
}

// Stands for information this server has none of: the name is known, so a client's query goes on
// with NULL instead of failing.
Value fn_null(std::string_view, const std::vector<Expr>&, const Bound&) {
  return Value();
}

// Registered so that a call outside FROM gets this advice rather than the general "not
// implemented" error; name puts the called function into the message.
Value fn_set_returning(std::string_view name, const std::vector<Expr>&, const Bound&) {
  throw Error(fmt::format(
      "{}() returns a set of rows \u2014 write it in FROM, not in the select list", name));
}

// kPure is a promise others act on: reads in join.cpp lets such a call into a hash key, computed
// apart from the joined row. kImpure is the cautious choice for a new row; it leaves results alone
// and only keeps the call out of those shortcuts.
constexpr bool kPure = true;
constexpr bool kImpure = false;

// The library: name, handler, purity. A pure function gives the same answer
// for the same arguments wherever it runs, so join key analysis and
// push-down may evaluate it on one side of a join or while reading.
constexpr ScalarFunction kLibrary[] = {
    {"text", fn_text, kPure},
    {"lower", fn_on_text<lower_text>, kPure},
    {"upper", fn_on_text<upper_text>, kPure},
    {"initcap", fn_on_text<initcap>, kImpure},
    {"length", fn_length, kPure},
    {"char_length", fn_length, kPure},
    {"character_length", fn_length, kPure},
    {"int2", fn_int_cast, kPure},
    {"int4", fn_int_cast, kPure},
    {"int8", fn_int_cast, kPure},
    {"to_char", fn_text, kImpure},
    {"coalesce", fn_coalesce, kPure},
    {"nullif", fn_nullif, kPure},
    {"quote_ident", fn_quote_ident, kPure},
    {"quote_literal", fn_quote_literal, kImpure},
    {"format", fn_format, kImpure},
    {"array_length", fn_array_size<true>, kImpure},
    {"array_upper", fn_array_size<true>, kImpure},
    {"cardinality", fn_array_size<false>, kImpure},
    {"array_lower", fn_array_lower, kImpure},
    {"array_to_string", fn_array_to_string, kPure},
    {"pg_catalog.array_to_string", fn_array_to_string, kImpure},
    {"format_type", fn_format_type, kPure},
    {"pg_size_pretty", fn_size_pretty, kImpure},
    {"current_setting", fn_current_setting, kImpure},
    {"now", fn_now, kImpure},
    {"clock_timestamp", fn_now, kImpure},
    {"current_timestamp", fn_now, kImpure},
    {"statement_timestamp", fn_now, kImpure},
    {"version", fn_version, kPure},
    {"user", fn_database_name, kPure},
    {"current_user", fn_database_name, kPure},
    {"session_user", fn_database_name, kPure},
    {"current_catalog", fn_database_name, kPure},
    {"current_database", fn_database_name, kPure},
    {"pg_get_userbyid", fn_database_name, kPure},
    {"current_schema", fn_current_schema, kPure},
    {"pg_encoding_to_char", fn_encoding_name, kPure},
    {"pg_backend_pid", fn_backend_pid, kImpure},
    {"txid_current", fn_zero, kImpure},
    {"pg_is_in_recovery", fn_false, kImpure},
    {"pg_has_role", fn_true, kImpure},
    {"has_table_privilege", fn_true, kImpure},
    {"has_schema_privilege", fn_true, kImpure},
    {"has_database_privilege", fn_true, kImpure},
    {"pg_table_is_visible", fn_true, kPure},
    {"pg_type_is_visible", fn_true, kPure},
    {"pg_function_is_visible", fn_true, kPure},
    {"pg_opclass_is_visible", fn_true, kImpure},
    {"pg_opfamily_is_visible", fn_true, kImpure},
    {"pg_collation_is_visible", fn_true, kImpure},
    {"pg_conversion_is_visible", fn_true, kImpure},
    {"pg_ts_dict_is_visible", fn_true, kImpure},
    {"pg_ts_config_is_visible", fn_true, kImpure},
    {"pg_ts_parser_is_visible", fn_true, kImpure},
    {"pg_ts_template_is_visible", fn_true, kImpure},
    {"pg_statistics_obj_is_visible", fn_true, kImpure},
    {"pg_relation_is_publishable", fn_true, kImpure},
    {"pg_get_expr", fn_null, kPure},
    {"pg_get_viewdef", fn_null, kImpure},
    {"pg_get_ruledef", fn_null, kImpure},
    {"pg_get_indexdef", fn_null, kPure},
    {"pg_get_triggerdef", fn_null, kImpure},
    {"pg_get_constraintdef", fn_null, kPure},
    {"pg_get_partkeydef", fn_null, kImpure},
    {"pg_get_partition_constraintdef", fn_null, kImpure},
    {"pg_get_functiondef", fn_null, kImpure},
    {"pg_get_function_arguments", fn_null, kImpure},
    {"pg_get_function_identity_arguments", fn_null, kImpure},
    {"pg_get_function_result", fn_null, kImpure},
    {"pg_get_serial_sequence", fn_null, kImpure},
    {"pg_get_statisticsobjdef", fn_null, kImpure},
    {"pg_get_statisticsobjdef_columns", fn_null, kImpure},
    {"obj_description", fn_null, kImpure},
    {"col_description", fn_null, kImpure},
    {"shobj_description", fn_null, kImpure},
    {"pg_table_size", fn_null, kImpure},
    {"pg_indexes_size", fn_null, kImpure},
    {"pg_relation_size", fn_null, kImpure},
    {"pg_total_relation_size", fn_null, kImpure},
    {"pg_database_size", fn_null, kImpure},
    {"pg_relation_filepath", fn_null, kImpure},
    {"pg_tablespace_location", fn_null, kImpure},
    {"unnest", fn_set_returning, kImpure},
    {"generate_series", fn_set_returning, kImpure},
};

// Built once, on the first call, which C++ makes safe across threads. The map is deliberately
// never freed, so lookups still work while static objects are being destroyed. Its keys and
// pointers refer into kLibrary, which lives as long as the program.
const std::unordered_map<std::string_view, const ScalarFunction*>& library() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, const ScalarFunction*>();
    t->reserve(std::size(kLibrary));
    // emplace keeps the first entry of a name, so a second row with the same name would be ignored
    // silently.
    for (const ScalarFunction& f : kLibrary) t->emplace(f.name, &f);
    return t;
  }();
  return *table;
}

}  // namespace

// Matches the exact spelling, a schema prefix included; the caller must have lowered the name.
const ScalarFunction* find_function(std::string_view name) {
  const auto& lib = library();
  auto it = lib.find(name);
  return it == lib.end() ? nullptr : it->second;
}

bool is_pure_function(std::string_view name) {
  // Lowers the name itself, since callers may pass it as written in the query.
  const ScalarFunction* f = find_function(ascii_lower(name));
  return f && f->pure;
}

Value eval_func(std::string_view name, const std::vector<Expr>& args, const Bound& b) {
  // The library comes first, so a name listed both there and as an aggregate would be answered per
  // row.
  if (const ScalarFunction* f = find_function(name)) return f->handler(name, args, b);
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

}  // namespace kelm::sqlselect

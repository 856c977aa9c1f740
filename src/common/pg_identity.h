// Who the PostgreSQL endpoint says it is: the server version, the one user,
// database and schema, the encoding, the settings SHOW and current_setting
// report, and the status parameters sent at start-up. The translation, the
// SQL evaluator and the catalogue all answer from here, so the emulated
// server gives one account of itself.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace kelm::pg_identity {

inline constexpr std::string_view kServerVersion = "15.0";
// The text of version(), and of SELECT version() on the translated path.
inline constexpr std::string_view kVersionText =
    "PostgreSQL 15.0 (KELM 6.1.0) \u2014 tamper-evident, append-only, permanent history. SELECT "
    "+ INSERT/UPDATE/DELETE; an UPDATE is a new version, so prior values stay readable with AS "
    "OF SYSTEM TIME.";
static_assert(kVersionText.substr(11, kServerVersion.size()) == kServerVersion);

// The one role, which owns everything, and the database every connection is
// told it is in, whichever one it asked for.
inline constexpr std::string_view kUser = "kelm";
inline constexpr std::string_view kDatabase = "kelm";
inline constexpr std::string_view kSchema = "public";
inline constexpr std::string_view kEncoding = "UTF8";

// The ParameterStatus messages of the greeting, in the order they are sent.
inline constexpr std::pair<std::string_view, std::string_view> kStartupStatus[] = {
    {"server_version", kServerVersion}, {"server_encoding", kEncoding},
    {"client_encoding", kEncoding},     {"DateStyle", "ISO, MDY"},
    {"integer_datetimes", "on"},        {"standard_conforming_strings", "on"},
    {"application_name", "kelmd"},
};

// One setting: what current_setting() answers (the evaluator) and what SHOW
// answers (the translation; empty where SHOW answers the empty text). The
// two answer apart for is_superuser and server_version.
struct Setting {
  std::string_view name;  // lower case
  std::string_view value;
  std::string_view shown;
};
inline constexpr Setting kSettings[] = {
    {"timezone", "UTC", ""},
    {"log_timezone", "UTC", ""},
    {"datestyle", "ISO, MDY", ""},
    {"intervalstyle", "postgres", ""},
    {"search_path", "\"$user\", public", ""},
    {"is_superuser", "on", "off"},
    {"integer_datetimes", "on", ""},
    {"standard_conforming_strings", "on", "on"},
    {"server_encoding", kEncoding, kEncoding},
    {"client_encoding", kEncoding, kEncoding},
    {"server_version", kVersionText, kServerVersion},
    {"application_name", "", ""},
    {"default_transaction_read_only", "", ""},
    {"session_authorization", kUser, ""},
    {"transaction_isolation", "read committed", "read committed"},
    {"default_transaction_isolation", "read committed", "read committed"},
    {"max_identifier_length", "63", ""},
};

// current_setting's answer for a lower-case name; none for a name this
// server does not know.
constexpr std::optional<std::string_view> setting_value(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return s.value;
  }
  return std::nullopt;
}

// SHOW's answer for a lower-case name: the empty text for one it does not show.
constexpr std::string_view shown_value(std::string_view name) {
  for (const Setting& s : kSettings) {
    if (s.name == name) return s.shown;
  }
  return {};
}

}  // namespace kelm::pg_identity

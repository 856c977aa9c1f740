// The PostgreSQL client programs that the endpoint's end-to-end tests drive,
// where Debian installs them, and the message a test fails with when one is
// not there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelm::test {

inline constexpr const char* kPsqlBin = "/usr/bin/psql";
// The system Python, the one that python3-psycopg installs into.
inline constexpr const char* kPythonBin = "/usr/bin/python3";
inline constexpr const char* kJavaBin = "/usr/bin/java";
inline constexpr const char* kJdbcJar = "/usr/share/java/postgresql.jar";

inline std::string client_missing(std::string_view what) {
  return std::string(what) + " is missing: run scripts/install-deps.sh test";
}
// Empty when `path` exists, else the message that names what to install.
inline std::string check_installed(const char* path) {
  return std::filesystem::exists(path) ? std::string() : client_missing(path);
}

}  // namespace kelm::test

// The daemon's settings: the command line and the environment turned into one
// ServerConfig. No configuration file exists; a flag overrides the variable of
// the same setting, and the engine's switches are handed on through the
// process environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/seal.h"

namespace kelm::server {

inline constexpr std::string_view kVersion = "6.1.0";

struct ServerConfig {
  std::string data_dir = "./kelm-data";
  std::string host = "127.0.0.1";
  uint16_t port = 7070;
  std::optional<std::string> token;  // never empty when present
  std::optional<seal::MasterKey> master_key;
  bool memory = false;
};

// The process environment as the first phase sees it. Tests substitute a map.
class Environment {
 public:
  virtual ~Environment() = default;
  // The raw bytes of the variable, or nullopt when unset.
  virtual std::optional<std::string> get(const char* name) const = 0;
  virtual void set(const char* name, const std::string& value) = 0;
};

// getenv/setenv. Only used before any thread starts: setenv races getenv.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const char* name) const override;
  void set(const char* name, const std::string& value) override;
};

// Outcome of the first phase: either run the daemon with `config`, or end the
// process with `status` after writing `out` to standard output and `err` to
// standard error (help, version, command-line errors).
struct FirstPhase {
  bool run = false;
  ServerConfig config;
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the environment, then the arguments (without the program name), left
// to right. Flags that set engine switches write them into `env` at once, so
// an argument failing later leaves the earlier ones applied. The master key is
// read last; a set but malformed KELM_TMK throws kelm::Error (a start-up
// failure, not a command-line error) without echoing the value.
FirstPhase parse_command_line(const std::vector<std::string>& args, Environment& env);

// A port number: optional "+", one or more ASCII digits, value at most 65535.
std::optional<uint16_t> parse_port(std::string_view text);

extern const std::string_view kHelpText;

}  // namespace kelm::server

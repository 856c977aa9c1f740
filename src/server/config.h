// The daemon's settings: the command line and the environment turned into one
// ServerConfig, read once before any thread starts. No configuration file
// exists; a flag overrides the variable of the same setting. The records of
// the engine and of the PostgreSQL endpoint are passed down from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "engine/options.h"
#include "engine/seal.h"
#include "pgwire/options.h"

namespace kelm::server {

inline constexpr std::string_view kVersion = "6.1.0";

struct ServerConfig {
  std::string data_dir = "./kelm-data";
  std::string host = "127.0.0.1";
  uint16_t port = 7070;
  std::optional<std::string> token;  // never empty when present
  std::optional<seal::MasterKey> master_key;
  bool memory = false;
  // How long an idle event loop may poll for its next event before it
  // sleeps (KELMD_IO_POLL_US); 0 never polls.
  uint32_t io_poll_us = 200;
  db::Options engine;
  // The endpoint's port is 0 when it is off; its host is `host`.
  pgwire::Options pg;
  // KELMD_PG_PORT's value when it was set but is not a usable port: start-up
  // reports it once the databases are open.
  std::optional<std::string> pg_port_ignored;
  // Settings that were set but not usable, left at their defaults: start-up
  // prints each line to standard error.
  std::vector<std::string> warnings;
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
// to right. The master key is read last; a set but malformed KELM_TMK throws
// kelm::Error (a start-up failure, not a command-line error) without echoing
// the value.
FirstPhase parse_command_line(const std::vector<std::string>& args, const Environment& env);

// A port number: optional "+", one or more ASCII digits, value at most 65535.
std::optional<uint16_t> parse_port(std::string_view text);

extern const std::string_view kHelpText;

}  // namespace kelm::server

/*
 * Builds the server configuration from the environment and the command line. parse_command_line()
 * applies the variables first and the arguments second, so a flag overwrites the variable for the
 * same setting. An unusable variable is ignored, recorded for a warning or thrown as an error,
 * depending on the setting. Argument errors are thrown as Die and end in one handler that fills in
 * the exit status and message, while help and version return early with their text.
 */
#include "server/config.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "server/decimal.h"

namespace kelm::server {

// The default data directory named here is set separately at the end of parse_command_line(), so
// change both together.
const std::string_view kHelpText =
    "kelmd-v2 \u2014 KELM v2/v3 DAG storage daemon\n"
    "\n"
    "USAGE:\n"
    "    kelmd-v2 [OPTIONS] [DATA_DIR]\n"
    "\n"
    "OPTIONS:\n"
    "    -d, --data <DIR>      Data directory (default: ./kelm-data)\n"
    "        --dag-v3          Use the v3 segment/pack object store (sets KELM_DAG_V3=1)\n"
    "        --fast-fsync      macOS fast fsync \u2014 plain fsync(2) instead of F_FULLFSYNC\n"
    "                          (sets KELM_FAST_FSYNC=1; no-op off macOS).\n"
    "                          Alias: --dag-fast-sync\n"
    "    -H, --host <ADDR>     Bind address (default: 127.0.0.1 \u2014 loopback only)\n"
    "    -p, --port <PORT>     HTTP port (default: 7070)\n"
    "        --pg-port <PORT>  ALSO serve a PostgreSQL wire-protocol READ endpoint on\n"
    "                          this port (psql / DBeaver / psycopg; SELECT only).\n"
    "                          Off unless set. Cleartext \u2014 keep it on loopback or\n"
    "                          behind a tunnel. Sets KELMD_PG_PORT.\n"
    "        --token <TOKEN>   Bearer token required on every request\n"
    "    -m, --memory          Pure in-memory mode (no disk I/O; data lost on exit)\n"
    "    -h, --help            Print this help and exit\n"
    "    -V, --version         Print version and exit\n"
    "\n"
    "ENVIRONMENT (flags take precedence when both are set):\n"
    "    KELMD_HOST  KELMD_PORT  KELMD_TOKEN  KELMD_MEMORY  KELM_DAG_V3  KELM_FAST_FSYNC\n"
    "    KELMD_PG_PORT   Postgres read endpoint port (see --pg-port); unset = off\n"
    "    KELM_TMK    32-byte hex master key for AES-256-GCM (env-only \u2014 never a flag)\n"
    "\n"
    "EXAMPLES:\n"
    "    kelmd-v2 ./data                  # v2 DAG (loose objects) at ./data\n"
    "    kelmd-v2 --dag-v3 ./data         # v3 segment store at ./data\n"
    "    kelmd-v2 --dag-v3 --data ./data --port 7171\n"
    "    kelmd-v2 ./data --pg-port 5433    # then: psql -h 127.0.0.1 -p 5433 -d mydb\n"
    "    KELM_DAG_V3=1 kelmd-v2 ./data    # env form (equivalent to --dag-v3)\n";

// The range is checked before narrowing, or 65536 would turn into port 0. Port 0 itself is
// accepted here, and the callers that cannot use it test for it.
std::optional<uint16_t> parse_port(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

namespace {

// A command-line error: the process ends with status 2.
struct Die {
  // Printed after the program name and followed by the usage hint.
  std::string message;
};

// KELMD_PG_PORT: trimmed, a port other than 0. Unset or not UTF-8: no
// endpoint and nothing to report.
void read_pg_port(const Environment& env, ServerConfig& cfg) {
  auto v = text_var(env, "KELMD_PG_PORT");
  if (!v) return;
  auto port = parse_port(unicode::trim(*v));
  if (port && *port != 0) {
    cfg.pg.port = *port;
  } else {
    // Keeps the text as it was set, untrimmed, for reporting. A valid --pg-port clears it again.
    cfg.pg_port_ignored = std::move(*v);
  }
}

// A whole number from `min` to `max`, trimmed. Unset or not UTF-8: nullopt
// and nothing to report; any other value is left out with a warning.
std::optional<uint64_t> read_count(const Environment& env, const char* name, uint64_t min,
                                   uint64_t max, std::string_view unit, ServerConfig& cfg) {
  auto v = text_var(env, name);
  if (!v) return std::nullopt;
  auto n = parse_u64(unicode::trim(*v));
  // Both bounds are inclusive. For a rejected value the caller gets the same nullopt as for an
  // unset one, so its default stays in place.
  if (n && *n >= min && *n <= max) return n;
  cfg.warnings.push_back(fmt::format("ignoring {}={} \u2014 expected {} from {} to {}", name,
                                     quote_debug(*v), unit, min, max));
  return std::nullopt;
}

// The bounds on the endpoint's unfinished input.
void read_pg_input_limits(const Environment& env, ServerConfig& cfg) {
  pgwire::InputLimits& in = cfg.pg.input;
  constexpr uint64_t kDay = 86'400;
  if (auto n = read_count(env, "KELMD_PG_STARTUP_TIMEOUT", 1, kDay, "seconds", cfg)) {
    in.startup_timeout = std::chrono::seconds(*n);
  }
  if (auto n = read_count(env, "KELMD_PG_MESSAGE_TIMEOUT", 1, kDay, "seconds", cfg)) {
    in.message_timeout = std::chrono::seconds(*n);
  }
  if (auto n = read_count(env, "KELMD_PG_INPUT_MEMORY", 1, 1 << 20, "MiB", cfg)) {
    // The upper bound of 2^20 MiB becomes 2^40 bytes after the shift, which fits a 64-bit size_t.
    in.memory = static_cast<size_t>(*n) << 20;
  }
}

// A whole number with an optional unit among `units` (suffix, multiplier),
// white space around it ignored; nothing for any other text or an overflow.
std::optional<uint64_t> scaled(std::string_view text,
                               std::initializer_list<std::pair<std::string_view, uint64_t>> units) {
  // For "30 s" the digit scan stops after "30" and the rest trims to "s", so a multiplier of 1000
  // gives 30000.
  text = unicode::trim(text);
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  auto n = parse_u64(text.substr(0, digits));
  if (!n) return std::nullopt;
  std::string_view unit = unicode::trim(text.substr(digits));
  // 0 marks an unknown unit, so no entry in `units` may have the multiplier 0. The match is
  // case-sensitive: "mib" is not "MiB".
  uint64_t mult = unit.empty() ? 1 : 0;
  for (const auto& [name, m] : units) {
    if (unit == name) mult = m;
  }
  uint64_t out;
  // The unit is tested first, so the product is only formed for a known one. A count of 0 is a
  // valid result.
  if (mult == 0 || __builtin_mul_overflow(*n, mult, &out)) return std::nullopt;
  return out;
}

// KELMD_PG_STATEMENT_MEMORY (bytes, or with kB, MB, GB, KiB, MiB or GiB; at
// least 64 KiB) and KELMD_PG_STATEMENT_TIMEOUT (milliseconds, or with ms, s
// or min; 0 is none). A value set but unusable stops start-up: running with a
// bound other than the one asked for would be worse.
void read_statement_limits(const Environment& env, ServerConfig& cfg) {
  StatementLimits& limits = cfg.pg.limits;
  if (auto v = text_var(env, "KELMD_PG_STATEMENT_MEMORY")) {
    auto bytes = scaled(*v, {{"kB", 1000},
                             {"MB", 1000 * 1000},
                             {"GB", 1000 * 1000 * 1000},
                             {"KiB", 1ull << 10},
                             {"MiB", 1ull << 20},
                             {"GiB", 1ull << 30}});
    // The limit is 65536 bytes, so "64KiB" passes while "64kB", 64000 bytes, is refused.
    if (!bytes || *bytes < (64u << 10))
      throw kelm::Error(
          fmt::format("KELMD_PG_STATEMENT_MEMORY must be a size of at least 64 KiB, "
                      "such as 268435456, 512MiB or 2GiB; got {}",
                      quote_debug(*v)));
    limits.memory_bytes = static_cast<size_t>(*bytes);
  }
  if (auto v = text_var(env, "KELMD_PG_STATEMENT_TIMEOUT")) {
    auto ms = scaled(*v, {{"ms", 1}, {"s", 1000}, {"min", 60 * 1000}});
    if (!ms || *ms > (uint64_t{1} << 40))
      throw kelm::Error(
          fmt::format("KELMD_PG_STATEMENT_TIMEOUT must be a duration such as 30000, "
                      "30s or 5min (0 for none); got {}",
                      quote_debug(*v)));
    limits.timeout = std::chrono::milliseconds(*ms);
  }
}

enum class Opt {
  Help,
  Version,
  Memory,
  Data,
  Host,
  Port,
  Token,
  PgPort,
  DagV3,
  FastFsync,
  Cast,
  // Whatever is not in the table, positional arguments included.
  None,
};

struct OptSpec {
  std::string_view name;
  Opt opt;
};

// Names are matched whole, so "-p=7171" works but "-p7171" is an unknown option. Spellings that
// share an Opt behave alike.
constexpr OptSpec kOptions[] = {
    {"-h", Opt::Help},
    {"--help", Opt::Help},
    {"-V", Opt::Version},
    {"--version", Opt::Version},
    {"-m", Opt::Memory},
    {"--memory", Opt::Memory},
    {"-d", Opt::Data},
    {"--data", Opt::Data},
    {"-H", Opt::Host},
    {"--host", Opt::Host},
    {"-p", Opt::Port},
    {"--port", Opt::Port},
    {"--token", Opt::Token},
    {"--pg-port", Opt::PgPort},
    {"--dag-v3", Opt::DagV3},
    {"--fast-fsync", Opt::FastFsync},
    {"--dag-fast-sync", Opt::FastFsync},
    {"--cast", Opt::Cast},
};

Opt match_option(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return o.opt;
  }
  return Opt::None;
}

// The value of an option that takes one: the inline value when there was an
// "=", otherwise the next argument, whatever it looks like.
std::string need_val(const std::vector<std::string>& args, size_t& i,
                     const std::optional<std::string>& inline_value, std::string_view long_name) {
  // An inline value counts even when empty: "--token=" gives "" and leaves the next argument
  // alone.
  if (inline_value) return *inline_value;
  if (i + 1 >= args.size()) throw Die{fmt::format("option '{}' requires a value", long_name)};
  // Moves the caller's loop index, so the value is not read again as an argument of its own.
  ++i;
  return args[i];
}

}  // namespace

FirstPhase parse_command_line(const std::vector<std::string>& args, const Environment& env) {
  FirstPhase out;
  ServerConfig& cfg = out.config;

  if (auto v = text_var(env, "KELMD_HOST")) cfg.host = *v;
  if (auto v = text_var(env, "KELMD_PORT")) {
    // A value that is not a port leaves the default without a warning, whereas a bad --port ends
    // the run.
    if (auto p = parse_port(*v)) cfg.port = *p;
  }
  // An empty variable counts as unset and does not turn authentication on.
  if (auto v = text_var(env, "KELMD_TOKEN"); v && !v->empty()) cfg.token = *v;
  cfg.memory = switch_on(env.get("KELMD_MEMORY"), {false, false, {"1", "true", "yes"}});
  cfg.engine = db::read_options(env);
  if (auto n = read_count(env, "KELMD_IO_POLL_US", 0, 10'000, "microseconds", cfg)) {
    cfg.io_poll_us = static_cast<uint32_t>(*n);
  }
  read_pg_port(env, cfg);
  read_pg_input_limits(env, cfg);
  cfg.pg.read_only = switch_on(env.get("KELMD_PG_READ_ONLY"), {false, true, {"1", "true"}});
  cfg.pg.sql_engine = switch_on(env.get("KELMD_SQL_ENGINE"), {false, false, {"1", "on", "true"}});
  // Runs outside the try block and throws kelm::Error, not Die, so an unusable limit leaves this
  // function as an exception whatever the arguments say.
  read_statement_limits(env, cfg);

  std::optional<std::string> data_dir;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (!unicode::is_valid_utf8(arg)) {
        throw Die{fmt::format("argument '{}' is not valid UTF-8", unicode::lossy_utf8(arg))};
      }
      std::string name = arg;
      std::optional<std::string> inline_value;
      // Splits at the first "=", so "--token=a=b" gives the value "a=b".
      if (auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
      switch (match_option(name)) {
        // Returns at once: later arguments are not looked at, but an error in an earlier one has
        // already won.
        case Opt::Help:
          out.out = std::string(kHelpText);
          return out;
        case Opt::Version:
          out.out = fmt::format("kelmd-v2 {}\n", kVersion);
          return out;
        case Opt::Memory:
          cfg.memory = true;
          break;
        case Opt::Data:
          data_dir = need_val(args, i, inline_value, "--data");
          break;
        case Opt::Host:
          cfg.host = need_val(args, i, inline_value, "--host");
          break;
        case Opt::Port: {
          std::string v = need_val(args, i, inline_value, "--port");
          auto p = parse_port(v);
          if (!p) throw Die{fmt::format("invalid --port '{}': expected 0-65535", v)};
          cfg.port = *p;
          break;
        }
        case Opt::Token: {
          std::string v = need_val(args, i, inline_value, "--token");
          // An empty value removes a token that came from KELMD_TOKEN.
          if (v.empty()) {
            cfg.token.reset();
          } else {
            cfg.token = std::move(v);
          }
          break;
        }
        case Opt::PgPort: {
          std::string v = need_val(args, i, inline_value, "--pg-port");
          auto p = parse_port(v);
          if (!p) throw Die{fmt::format("invalid --pg-port '{}': expected 1-65535", v)};
          if (*p == 0) throw Die{"invalid --pg-port '0': expected 1-65535"};
          cfg.pg.port = *p;
          // The flag has supplied a usable port, so the rejected variable no longer matters.
          cfg.pg_port_ignored.reset();
          break;
        }
        case Opt::DagV3:
          cfg.engine.segments = true;
          break;
        case Opt::FastFsync:
          cfg.engine.fast_fsync = true;
          break;
        case Opt::Cast:
          // Accepted for compatibility; nothing reads it.
          break;
        case Opt::None:
          // A lone "-" is taken as a path, while "--" is an unknown option.
          if (!name.starts_with('-') || name == "-") {
            // data_dir is shared with --data, so a path that follows --data counts as an extra
            // argument.
            if (data_dir) throw Die{fmt::format("unexpected extra argument '{}'", arg)};
            // Uses the whole argument, not `name`, so that a path such as "./a=b" keeps its "="
            // part.
            data_dir = arg;
          } else {
            throw Die{fmt::format("unknown option '{}'", name)};
          }
          break;
      }
    }
  } catch (const Die& d) {
    // The configuration may be half filled at this point; `run` has not been set, and only the
    // normal end below sets it.
    out.status = 2;
    out.err = fmt::format("kelmd-v2: {}\nTry 'kelmd-v2 --help' for usage.\n", d.message);
    return out;
  }

  // The master key comes only from the environment. A value that was meant to
  // be a key but is not one must not quietly leave everything unsealed.
  if (auto v = env.get("KELM_TMK")) cfg.master_key = seal::parse_master_key(*v);

  cfg.data_dir = data_dir ? *data_dir : "./kelm-data";
  // Copied last so that the endpoint binds where --host says; copied before the loop it would miss
  // the flag.
  cfg.pg.host = cfg.host;
  out.run = true;
  return out;
}

}  // namespace kelm::server

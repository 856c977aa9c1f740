/*
 * Feeds argument lists and a map standing in for the environment to the command-line parser, then
 * compares the resulting configuration or the exact text it would print. Each parse yields a
 * FirstPhase: either run is set and config is filled in, or run is clear and status, out and err
 * describe how the process ends. Larger tests are tables whose rows each get a fresh MapEnv, so no
 * variable leaks from one row to the next. The cases fix one policy: a bad flag value stops the
 * program with status 2, while a bad variable falls back to a default, for some variables with a
 * warning. A malformed master key is the exception and throws.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <map>

#include "common/error.h"

namespace kelm::server {
namespace {

using MapEnv = MapEnvironment;

// The list holds only what follows the program name, so its first element already counts as a real
// argument. It is taken by value so that a braced list can be written at the call.
FirstPhase parse(std::vector<std::string> args, MapEnv& env) {
  return parse_command_line(args, env);
}

// Builds the whole of stderr around one message, so the failure table lists only the part that
// differs and the comparison still covers prefix, hint and final newline.
std::string die_text(std::string_view message) {
  return "kelmd-v2: " + std::string(message) + "\nTry 'kelmd-v2 --help' for usage.\n";
}

// With no arguments and an empty environment these values come from the parser alone; later tables
// repeat "./kelm-data" and 7070 to mean "left at the default".
TEST(CommandLine, Defaults) {
  MapEnv env;
  FirstPhase p = parse({}, env);
  ASSERT_TRUE(p.run);
  EXPECT_EQ(p.config.data_dir, "./kelm-data");
  EXPECT_EQ(p.config.host, "127.0.0.1");
  EXPECT_EQ(p.config.port, 7070);
  EXPECT_FALSE(p.config.token);
  EXPECT_FALSE(p.config.master_key);
  EXPECT_FALSE(p.config.memory);
}

// Every row must end with status 2, nothing on stdout and exactly one message on stderr.
TEST(CommandLine, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Short options are reported under their long name, so "-p" complains about '--port'. Text that
  // is no port number is echoed as typed, but a zero given to --pg-port is printed as a number:
  // "000" and "+0" both appear as '0'. Short options neither bundle nor take an attached value,
  // hence "-mV" and "-p8080" are unknown as a whole. The last row shows that arguments are handled
  // left to right: the bad port is met before --help and wins.
  const Case cases[] = {
      {{"--port"}, "option '--port' requires a value"},
      {{"-p"}, "option '--port' requires a value"},
      {{"--data"}, "option '--data' requires a value"},
      {{"-H"}, "option '--host' requires a value"},
      {{"--token"}, "option '--token' requires a value"},
      {{"--port", "65536"}, "invalid --port '65536': expected 0-65535"},
      {{"--port", "-1"}, "invalid --port '-1': expected 0-65535"},
      {{"--port="}, "invalid --port '': expected 0-65535"},
      {{"-p", "+"}, "invalid --port '+': expected 0-65535"},
      {{"--port", " 80"}, "invalid --port ' 80': expected 0-65535"},
      {{"--pg-port", "0"}, "invalid --pg-port '0': expected 1-65535"},
      {{"--pg-port", "000"}, "invalid --pg-port '0': expected 1-65535"},
      {{"--pg-port=+0"}, "invalid --pg-port '0': expected 1-65535"},
      {{"--pg-port", "abc"}, "invalid --pg-port 'abc': expected 1-65535"},
      {{"--pg-port", "70000"}, "invalid --pg-port '70000': expected 1-65535"},
      {{"./a", "./b"}, "unexpected extra argument './b'"},
      {{"--data", "./a", "./b"}, "unexpected extra argument './b'"},
      {{"--"}, "unknown option '--'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-v"}, "unknown option '-v'"},
      {{"-mV"}, "unknown option '-mV'"},
      {{"-p8080"}, "unknown option '-p8080'"},
      {{"--port", "abc", "--help"}, "invalid --port 'abc': expected 0-65535"},
  };
  for (const auto& c : cases) {
    MapEnv env;
    FirstPhase p = parse(c.args, env);
    EXPECT_FALSE(p.run) << c.message;
    EXPECT_EQ(p.status, 2) << c.message;
    EXPECT_EQ(p.out, "") << c.message;
    EXPECT_EQ(p.err, die_text(c.message));
  }
}

// The mirror of the last failure row: here --help comes first, so "abc" is never looked at and the
// status is 0.
TEST(CommandLine, HelpAndVersionStopTheWalk) {
  MapEnv env;
  FirstPhase p = parse({"--help", "--port", "abc"}, env);
  EXPECT_FALSE(p.run);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, kHelpText);
  EXPECT_EQ(p.err, "");

  // A value attached to --help is ignored rather than refused.
  p = parse({"--help=x"}, env);
  EXPECT_EQ(p.out, kHelpText);

  p = parse({"-V"}, env);
  EXPECT_FALSE(p.run);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "kelmd-v2 6.1.0\n");
}

// Pins the help text by line count and byte size, so an edit to the text has to update both
// numbers here. The final newline matters because the text is printed as it stands.
TEST(CommandLine, HelpTextShape) {
  size_t lines = 0;
  for (char c : kHelpText) lines += c == '\n';
  EXPECT_EQ(lines, 33u);
  EXPECT_EQ(kHelpText.size(), 1770u);
  EXPECT_EQ(kHelpText.back(), '\n');
}

TEST(CommandLine, Settings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string data_dir;
    uint16_t port;
    std::optional<std::string> token;
    bool memory;
  };
  // KELMD_PORT accepts a plus sign but no surrounding space, so " 8080" falls back to 7070. An
  // empty token means no token, which lets "--token=" cancel KELMD_TOKEN. An option that needs a
  // value takes the next argument whatever it looks like: in "--token --memory" the token is
  // "--memory" and memory stays off. A switch ignores an attached value, so "--memory=false" turns
  // it on. --data beats a positional folder even when it comes later, and of two -d options the
  // last wins.
  const Case cases[] = {
      {{{"KELMD_PORT", "8080"}}, {"--port", "9090"}, "./kelm-data", 9090, {}, false},
      {{{"KELMD_PORT", "abc"}}, {}, "./kelm-data", 7070, {}, false},
      {{{"KELMD_PORT", "+8080"}}, {}, "./kelm-data", 8080, {}, false},
      {{{"KELMD_PORT", " 8080"}}, {}, "./kelm-data", 7070, {}, false},
      {{}, {"--port=0"}, "./kelm-data", 0, {}, false},
      {{}, {"-p", "00080"}, "./kelm-data", 80, {}, false},
      {{{"KELMD_TOKEN", "t1"}}, {}, "./kelm-data", 7070, "t1", false},
      {{{"KELMD_TOKEN", "t1"}}, {"--token="}, "./kelm-data", 7070, {}, false},
      {{{"KELMD_TOKEN", ""}}, {}, "./kelm-data", 7070, {}, false},
      {{}, {"--token", "--memory"}, "./kelm-data", 7070, "--memory", false},
      {{{"KELMD_MEMORY", "TRUE"}}, {}, "./kelm-data", 7070, {}, false},
      {{{"KELMD_MEMORY", "on"}}, {}, "./kelm-data", 7070, {}, false},
      {{{"KELMD_MEMORY", "yes"}}, {}, "./kelm-data", 7070, {}, true},
      {{}, {"--memory=false"}, "./kelm-data", 7070, {}, true},
      {{}, {"./b", "--data", "./a"}, "./a", 7070, {}, false},
      {{}, {"-"}, "-", 7070, {}, false},
      {{}, {"a=b"}, "a=b", 7070, {}, false},
      {{}, {"-d=x", "-d", "y"}, "y", 7070, {}, false},
  };
  for (const auto& c : cases) {
    MapEnv env;
    env.vars = c.env;
    FirstPhase p = parse(c.args, env);
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.config.data_dir, c.data_dir);
    EXPECT_EQ(p.config.port, c.port);
    EXPECT_EQ(p.config.token, c.token);
    EXPECT_EQ(p.config.memory, c.memory);
  }
}

TEST(CommandLine, HostIsTakenUnchecked) {
  MapEnv env;
  env.vars["KELMD_HOST"] = "";
  EXPECT_EQ(parse({}, env).config.host, "");
  EXPECT_EQ(parse({"-H", "localhost"}, env).config.host, "localhost");
}

// The flag names differ from the fields they set: --dag-v3 sets segments and --dag-fast-sync sets
// fast_fsync. For --cast only its acceptance is checked. The port "+05433" reads as 5433, sign and
// leading zero dropped.
TEST(CommandLine, SwitchFlagsFillTheOptions) {
  MapEnv env;
  FirstPhase p = parse({"--dag-v3", "--dag-fast-sync", "--cast", "--pg-port", "+05433"}, env);
  ASSERT_TRUE(p.run);
  EXPECT_TRUE(p.config.engine.segments);
  EXPECT_TRUE(p.config.engine.fast_fsync);
  EXPECT_FALSE(p.config.engine.shared_open);
  EXPECT_EQ(p.config.pg.port, 5433);
  EXPECT_EQ(p.config.pg.host, "127.0.0.1");

  // The flag wins over an unusable variable, which is then not reported.
  env.vars["KELMD_PG_PORT"] = "abc";
  // The unusable text is kept as given, so that it can be reported later.
  EXPECT_EQ(parse({}, env).config.pg_port_ignored, "abc");
  p = parse({"--pg-port", "6000"}, env);
  EXPECT_EQ(p.config.pg.port, 6000);
  EXPECT_FALSE(p.config.pg_port_ignored);
}

// The variables do not share one notion of "on"; the table records which spellings each of them
// takes.
TEST(CommandLine, SwitchVariables) {
  struct Case {
    const char* name;
    std::string value;
    bool on;
  };
  // KELM_DAG_V3 and KELM_SHARED_OPEN trim white space, so " On " and " 1\t" count, yet
  // KELM_SHARED_OPEN refuses "true". KELMD_PG_READ_ONLY ignores case but does not trim and refuses
  // "yes". KELMD_SQL_ENGINE and KELMD_MEMORY want lower case: "true" turns the first on and "TRUE"
  // does not.
  const Case cases[] = {
      {"KELM_DAG_V3", " On ", true},          {"KELM_DAG_V3", "2", false},
      {"KELM_FAST_FSYNC", "YES", true},       {"KELM_SHARED_OPEN", " 1\t", true},
      {"KELM_SHARED_OPEN", "true", false},    {"KELMD_PG_READ_ONLY", "TRUE", true},
      {"KELMD_PG_READ_ONLY", "1", true},      {"KELMD_PG_READ_ONLY", "yes", false},
      {"KELMD_PG_READ_ONLY", " true", false}, {"KELMD_PG_READ_ONLY", "2", false},
      {"KELMD_SQL_ENGINE", "true", true},     {"KELMD_SQL_ENGINE", "on", true},
      {"KELMD_SQL_ENGINE", "TRUE", false},    {"KELMD_SQL_ENGINE", "On", false},
      {"KELMD_SQL_ENGINE", "", false},        {"KELMD_MEMORY", "yes", true},
      {"KELMD_MEMORY", "YES", false},         {"KELMD_MEMORY", " 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    MapEnv env;
    env.vars[c.name] = c.value;
    const ServerConfig cfg = parse({}, env).config;
    // Picks the field that belongs to the row's variable. A name not listed here falls through to
    // cfg.memory, so a row for a new variable needs its own branch.
    const bool got = std::string_view(c.name) == "KELM_DAG_V3"          ? cfg.engine.segments
                     : std::string_view(c.name) == "KELM_FAST_FSYNC"    ? cfg.engine.fast_fsync
                     : std::string_view(c.name) == "KELM_SHARED_OPEN"   ? cfg.engine.shared_open
                     : std::string_view(c.name) == "KELMD_PG_READ_ONLY" ? cfg.pg.read_only
                     : std::string_view(c.name) == "KELMD_SQL_ENGINE"   ? cfg.pg.sql_engine
                                                                        : cfg.memory;
    EXPECT_EQ(got, c.on);
  }
}

TEST(CommandLine, NodeCacheVariable) {
  // The default is asked from the engine instead of being written down, and only its floor of 64
  // MiB is fixed.
  const size_t fallback = db::default_node_cache_bytes();
  EXPECT_GE(fallback, size_t{64} << 20);
  // The variable counts MiB: " 512\n" is trimmed and becomes 512 * 1048576 = 536870912 bytes. Zero
  // is a valid size and not a request for the default. Signs below zero, fractions, units and
  // numbers too large to hold all give the default.
  const std::pair<std::optional<std::string>, size_t> cases[] = {
      {std::nullopt, fallback}, {"0", 0},           {" 512\n", size_t{512} << 20},
      {"1", size_t{1} << 20},   {"-1", fallback},   {"1.5", fallback},
      {"", fallback},           {"12MB", fallback}, {"99999999999999999999", fallback},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE("KELM_NODE_CACHE_MB=" + value.value_or("(unset)"));
    MapEnv env;
    // Unset and empty are separate inputs, though both end at the default.
    if (value) env.vars["KELM_NODE_CACHE_MB"] = *value;
    EXPECT_EQ(parse({}, env).config.engine.node_cache_bytes, bytes);
  }
}

TEST(CommandLine, PgPortVariable) {
  struct Case {
    std::string value;
    uint16_t port;
    bool ignored;
  };
  // Unlike KELMD_PORT this variable is trimmed, so " 5433 " works. A refused value leaves the port
  // at 0, and an empty string counts as refused, not as unset.
  const Case cases[] = {{" 5433 ", 5433, false}, {"+5433", 5433, false}, {"0", 0, true},
                        {"", 0, true},           {"abc", 0, true},       {"70000", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MapEnv env;
    env.vars["KELMD_PG_PORT"] = c.value;
    const ServerConfig cfg = parse({}, env).config;
    EXPECT_EQ(cfg.pg.port, c.port);
    EXPECT_EQ(cfg.pg_port_ignored.has_value(), c.ignored);
    if (c.ignored) {
      // For the empty row this means an optional that holds "", which is different from one that
      // holds nothing.
      EXPECT_EQ(*cfg.pg_port_ignored, c.value);
    }
  }
}

TEST(CommandLine, PgInputLimits) {
  {
    // Its own scope and environment, so the defaults are read before any of the variables below is
    // set.
    MapEnv env;
    const pgwire::InputLimits d = parse({}, env).config.pg.input;
    EXPECT_EQ(d.startup_timeout, std::chrono::seconds(10));
    EXPECT_EQ(d.message_timeout, std::chrono::seconds(10));
    EXPECT_EQ(d.memory, size_t{256} << 20);
  }
  MapEnv env;
  // Values are trimmed and may carry a plus sign. 86400 is the largest timeout allowed, and "+64"
  // means 64 MiB, or 67108864 bytes.
  env.vars["KELMD_PG_STARTUP_TIMEOUT"] = " 3 ";
  env.vars["KELMD_PG_MESSAGE_TIMEOUT"] = "86400";
  env.vars["KELMD_PG_INPUT_MEMORY"] = "+64";
  ServerConfig cfg = parse({}, env).config;
  EXPECT_EQ(cfg.pg.input.startup_timeout, std::chrono::seconds(3));
  EXPECT_EQ(cfg.pg.input.message_timeout, std::chrono::seconds(86400));
  EXPECT_EQ(cfg.pg.input.memory, size_t{64} << 20);
  EXPECT_TRUE(cfg.warnings.empty());

  // An unusable value keeps the default and is reported, not silently dropped.
  env.vars["KELMD_PG_STARTUP_TIMEOUT"] = "0";
  env.vars["KELMD_PG_MESSAGE_TIMEOUT"] = "10s";
  // One above the limit of 1048576 MiB, as the "0" above is one below the smallest timeout; "10s"
  // fails because no unit is accepted.
  env.vars["KELMD_PG_INPUT_MEMORY"] = "1048577";
  cfg = parse({}, env).config;
  EXPECT_EQ(cfg.pg.input.startup_timeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg.pg.input.message_timeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg.pg.input.memory, size_t{256} << 20);
  // One warning for each bad variable. The count is asserted first because the checks below index
  // into the list, which also fixes the order: start-up timeout first, memory last.
  ASSERT_EQ(cfg.warnings.size(), 3u);
  EXPECT_EQ(cfg.warnings[0],
            "ignoring KELMD_PG_STARTUP_TIMEOUT=\"0\" \u2014 expected seconds from 1 to 86400");
  EXPECT_EQ(cfg.warnings[2],
            "ignoring KELMD_PG_INPUT_MEMORY=\"1048577\" \u2014 expected MiB from 1 to 1048576");
}

// Zero is a legal window here, unlike the timeouts above. 10001 is one past the upper limit, so
// the default of 200 stays and a warning is added.
TEST(CommandLine, IoPollWindow) {
  MapEnv env;
  EXPECT_EQ(parse({}, env).config.io_poll_us, 200u);
  env.vars["KELMD_IO_POLL_US"] = " 0 ";
  EXPECT_EQ(parse({}, env).config.io_poll_us, 0u);
  env.vars["KELMD_IO_POLL_US"] = "10001";
  ServerConfig cfg = parse({}, env).config;
  EXPECT_EQ(cfg.io_poll_us, 200u);
  ASSERT_EQ(cfg.warnings.size(), 1u);
  EXPECT_EQ(cfg.warnings[0],
            "ignoring KELMD_IO_POLL_US=\"10001\" \u2014 expected microseconds from 0 to 10000");
}

// The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The host therefore returns to its default,
// where an empty but valid value would have been kept.
TEST(CommandLine, NonUtf8VariablesCountAsUnset) {
  MapEnv env;
  env.vars["KELMD_HOST"] = "\xff";
  env.vars["KELMD_TOKEN"] = "\xfe";
  FirstPhase p = parse({}, env);
  EXPECT_EQ(p.config.host, "127.0.0.1");
  EXPECT_FALSE(p.config.token);
}

// Only the status is compared, not the wording of the message.
TEST(CommandLine, NonUtf8ArgumentIsACommandLineError) {
  MapEnv env;
  FirstPhase p = parse({"\xff"}, env);
  EXPECT_FALSE(p.run);
  EXPECT_EQ(p.status, 2);
}

TEST(CommandLine, MasterKey) {
  MapEnv env;
  // Two hex digits make one byte, so "AA" gives 0xAA; capitals are accepted.
  env.vars["KELM_TMK"] = std::string(64, 'A');
  FirstPhase p = parse({}, env);
  ASSERT_TRUE(p.config.master_key);
  EXPECT_EQ((*p.config.master_key)[0], 0xAA);

  // A key that is set but malformed stops start-up instead of leaving data
  // unsealed; the message does not echo the value.
  for (std::string bad : {std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g'),
                          std::string(31, 'a') + " " + std::string(32, 'a')}) {
    // One digit short, two too many, a character that is not hex, and a string of the right length
    // of 64 with a space inside, which must not be skipped.
    MapEnv e;
    e.vars["KELM_TMK"] = bad;
    try {
      parse({}, e);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& err) {
      EXPECT_EQ(std::string(err.what()).find(bad), std::string::npos);
    }
  }

  // Help never reads the key.
  MapEnv e;
  e.vars["KELM_TMK"] = "nonsense";
  EXPECT_EQ(parse({"-h"}, e).status, 0);
}

// Leading zeros do not count against the length, so sixteen digits can still mean 80, while a
// number too large for any integer type is refused instead of wrapping. Zero passes here; refusing
// it for --pg-port is a separate check.
TEST(CommandLine, PortNumbers) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("+65535"), 65535);
  EXPECT_EQ(parse_port("0000000000000080"), 80);
  EXPECT_FALSE(parse_port("65536"));
  EXPECT_FALSE(parse_port(""));
  EXPECT_FALSE(parse_port("+"));
  EXPECT_FALSE(parse_port("++1"));
  EXPECT_FALSE(parse_port("1 "));
  EXPECT_FALSE(parse_port("99999999999999999999999"));
}

}  // namespace
}  // namespace kelm::server

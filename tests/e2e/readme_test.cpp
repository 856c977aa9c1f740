// Runs the examples of README.md against a fresh daemon, in the order the
// README gives them, so that the README cannot drift from what the daemon
// does:
// - every ```sh block: each command in it (a line, with the lines that a
//   backslash or an open single quote carry on) runs under /bin/sh, with localhost:7070
//   turned into the test daemon's address, and must exit with status 0;
// - a command that starts a daemon of its own in the background,
//   `[NAME=value ...] ./build/kelmd-v2 <flags> [--port P] [--pg-port Q] <folder> &`,
//   is run by the test instead: on free ports, in a temporary folder, with
//   those variables; later commands reach it through localhost:P and psql's
//   `-p Q`, and what it printed (standard output) is what the block printed;
// - a ```json or ```text block right after a ```sh block is what the
//   commands print, compared value by value: JSON as JSON (pretty-printed or
//   not, keys in order), other lines as text; "…" stands for any value in
//   JSON and any run of characters in text;
// - the table after the marker <!-- kelmql-examples db=NAME --> holds
//   KELMQL queries and their rows: the `_id`s in order, "(no rows)", or the
//   rows themselves as JSON.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/daemon.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

namespace bj = boost::json;

constexpr std::string_view kAny = "…";

std::filesystem::path readme_path() {
  std::filesystem::path src = __FILE__;
  if (src.is_relative()) {
    // Relative to the build folder, which holds this binary.
    src = std::filesystem::read_symlink("/proc/self/exe").parent_path() / src;
  }
  return src.parent_path().parent_path().parent_path() / "README.md";
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    out.emplace_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// One fenced block, or one KELMQL example, in README order.
struct Example {
  enum Kind { Commands, Answer, Kelmql } kind;
  int line = 0;                   // 1-based line in README.md
  std::vector<std::string> cmds;  // Commands
  std::string text;               // Answer: the block; Kelmql: the query
  std::string want;               // Kelmql: the answer cell
  std::string db;                 // Kelmql: the database
};

// Splits a table row at the bars that are not escaped.
std::vector<std::string> table_cells(std::string_view row) {
  std::vector<std::string> cells;
  std::string cur;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cur += '|';
      ++i;
    } else if (row[i] == '|') {
      cells.push_back(trim(cur));
      cur.clear();
    } else {
      cur += row[i];
    }
  }
  cells.push_back(trim(cur));
  // A row starts and ends with a bar.
  if (!cells.empty() && cells.front().empty()) cells.erase(cells.begin());
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

std::string strip_backticks(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '`') out += c;
  }
  return trim(out);
}

std::vector<Example> parse_readme(const std::string& text) {
  std::vector<Example> out;
  auto lines = split_lines(text);
  bool last_was_commands = false;  // only blank lines since the last ```sh block
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("```", 0) == 0) {
      std::string info = trim(std::string_view(l).substr(3));
      size_t start = i;
      std::vector<std::string> body;
      for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i) body.push_back(lines[i]);
      if (info == "sh") {
        Example e{Example::Commands, static_cast<int>(start + 1), {}, {}, {}, {}};
        std::string cmd;
        bool quoted = false;  // inside a single-quoted text that goes on
        for (const auto& b : body) {
          std::string t = quoted ? b : trim(b);
          if (cmd.empty() && (t.empty() || t[0] == '#')) continue;
          for (char c : t) quoted ^= (c == '\'');
          if (quoted) {
            cmd += t + "\n";
          } else if (!t.empty() && t.back() == '\\') {
            cmd += t.substr(0, t.size() - 1) + " ";
          } else {
            e.cmds.push_back(cmd + t);
            cmd.clear();
          }
        }
        out.push_back(std::move(e));
        last_was_commands = true;
        continue;
      }
      if ((info == "json" || info == "text") && last_was_commands) {
        std::string joined;
        for (const auto& b : body) joined += b + "\n";
        out.push_back({Example::Answer, static_cast<int>(start + 1), {}, joined, {}, {}});
      }
      last_was_commands = false;
      continue;
    }
    if (!trim(l).empty()) last_was_commands = false;
    const std::string marker = "<!-- kelmql-examples db=";
    if (l.rfind(marker, 0) == 0) {
      std::string db = l.substr(marker.size());
      db = trim(db.substr(0, db.find(' ')));
      // Skip to the table, then its header and separator rows.
      while (i + 1 < lines.size() && lines[i + 1].rfind("|", 0) != 0) ++i;
      i += 2;
      for (; i + 1 < lines.size() && lines[i + 1].rfind("|", 0) == 0; ++i) {
        auto cells = table_cells(lines[i + 1]);
        if (cells.size() < 2) continue;
        out.push_back({Example::Kelmql,
                       static_cast<int>(i + 2),
                       {},
                       strip_backticks(cells[0]),
                       strip_backticks(cells[1]),
                       db});
      }
    }
  }
  return out;
}

// What a command prints, cut into pieces: each JSON value (which may span
// lines) and each other line is one piece.
struct Piece {
  bool is_json = false;
  bj::value json;
  std::string text;
};

std::vector<Piece> pieces(std::string_view s) {
  std::vector<Piece> out;
  size_t pos = 0;
  while (pos < s.size()) {
    if (std::string_view(" \t\r\n").find(s[pos]) != std::string_view::npos) {
      ++pos;
      continue;
    }
    if (s[pos] == '{' || s[pos] == '[') {
      bj::stream_parser p;
      bj::error_code ec;
      size_t n = p.write_some(s.data() + pos, s.size() - pos, ec);
      if (!ec && p.done()) {
        out.push_back({true, p.release(), {}});
        pos += n;
        continue;
      }
    }
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back({false, {}, trim(s.substr(pos, nl - pos))});
    pos = nl;
  }
  return out;
}

// Text with "…" matching any run of characters.
bool glob(std::string_view want, std::string_view got) {
  size_t star = want.find(kAny);
  if (star == std::string_view::npos) return want == got;
  std::string_view head = want.substr(0, star);
  if (got.substr(0, head.size()) != head) return false;
  std::string_view rest = want.substr(star + kAny.size());
  for (size_t i = head.size(); i <= got.size(); ++i) {
    if (glob(rest, got.substr(i))) return true;
  }
  return false;
}

bool same(const bj::value& want, const bj::value& got) {
  if (want.is_string() && want.get_string() == kAny) return true;
  if (want.is_object()) {
    if (!got.is_object() || got.get_object().size() != want.get_object().size()) return false;
    auto g = got.get_object().begin();
    for (const auto& [k, v] : want.get_object()) {
      if (g->key() != k || !same(v, g->value())) return false;
      ++g;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || got.get_array().size() != want.get_array().size()) return false;
    for (size_t i = 0; i < want.get_array().size(); ++i) {
      if (!same(want.get_array()[i], got.get_array()[i])) return false;
    }
    return true;
  }
  if (want.is_double() || got.is_double()) {
    return want.is_double() && got.is_double() && want.get_double() == got.get_double();
  }
  return want == got;
}

bool same(const std::vector<Piece>& want, const std::vector<Piece>& got) {
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].is_json != got[i].is_json) return false;
    if (want[i].is_json ? !same(want[i].json, got[i].json) : !glob(want[i].text, got[i].text)) {
      return false;
    }
  }
  return true;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// A command that starts a daemon in the background, as the README writes it.
struct DaemonCommand {
  Env env;
  std::vector<std::string> args;
};

std::optional<DaemonCommand> daemon_command(std::string_view cmd) {
  std::vector<std::string> words;
  std::istringstream in{std::string(cmd)};
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words.back() != "&") return std::nullopt;
  words.pop_back();
  DaemonCommand out;
  size_t i = 0;
  for (; i < words.size() && words[i].find('=') != std::string::npos; ++i) {
    const size_t eq = words[i].find('=');
    out.env.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
  }
  if (i == words.size() || words[i] != "./build/kelmd-v2") return std::nullopt;
  out.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  return out;
}

// The daemons that README commands started, and how their addresses there
// read on this machine.
class Daemons {
 public:
  explicit Daemons(const std::filesystem::path& dir) : dir_(dir) {}

  // Starts the daemon of `cmd` on free ports, its folder under `dir`; returns
  // its standard output so far.
  std::string start(const DaemonCommand& cmd) {
    std::vector<std::string> args;
    std::optional<uint16_t> pg;
    std::string readme_port = "7070";
    for (size_t i = 0; i < cmd.args.size(); ++i) {
      const std::string& a = cmd.args[i];
      if ((a == "--port" || a == "--pg-port") && i + 1 < cmd.args.size()) {
        const uint16_t port = free_port();
        const std::string& was = cmd.args[++i];
        if (a == "--port") {
          readme_port = was;
        } else {
          pg = port;
          subst_.emplace_back("-p " + was, "-p " + std::to_string(port));
        }
        args.insert(args.end(), {a, std::to_string(port)});
      } else if (!a.starts_with("-")) {
        const std::string folder = std::filesystem::path(a).filename().string();
        args.push_back(
            (dir_ / ("daemon" + std::to_string(daemons_.size()) + "-" + folder)).string());
      } else {
        args.push_back(a);
      }
    }
    auto d = Daemon::start(args, cmd.env);
    if (pg) {
      EXPECT_TRUE(d->wait_out("postgres endpoint on")) << d->out();
    }
    subst_.emplace_back("localhost:" + readme_port, "127.0.0.1:" + std::to_string(d->port()));
    daemons_.push_back(std::move(d));
    return daemons_.back()->out();
  }

  // `cmd` with the README's addresses of the daemons it started turned into
  // theirs here, the latest first.
  std::string localize(std::string cmd) const {
    for (auto it = subst_.rbegin(); it != subst_.rend(); ++it) {
      cmd = replace_all(std::move(cmd), it->first, it->second);
    }
    return cmd;
  }

  void stop_all() {
    for (auto& d : daemons_) EXPECT_EQ(d->stop(), 0) << d->err();
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::vector<std::pair<std::string, std::string>> subst_;
};

TEST(Readme, EveryExampleRunsAsPrinted) {
  ASSERT_EQ(system("command -v curl >/dev/null 2>&1"), 0)
      << "the README's examples use curl (scripts/install-deps.sh run installs it)";
  const auto path = readme_path();
  const std::string text = read_text(path);
  ASSERT_FALSE(text.empty()) << path;
  const auto examples = parse_readme(text);

  TempDir dir;
  auto daemon = Daemon::start({(dir / "kelm-data").string()});
  const std::string addr = "127.0.0.1:" + std::to_string(daemon->port());

  Daemons started(dir.path());
  // psql as a newcomer has it: no start-up file, untranslated messages.
  const Env env = {{"PSQLRC", "/dev/null"}, {"LC_ALL", "C.UTF-8"}};
  int commands = 0, answers = 0, queries = 0;
  std::string printed;  // what the last ```sh block printed
  for (const auto& e : examples) {
    SCOPED_TRACE("README.md:" + std::to_string(e.line));
    switch (e.kind) {
      case Example::Commands: {
        printed.clear();
        for (const auto& c : e.cmds) {
          ++commands;
          if (auto d = daemon_command(c)) {
            printed += started.start(*d);
            continue;
          }
          auto r = run_binary(
              "/bin/sh", {"-c", replace_all(started.localize(c), "localhost:7070", addr)}, env);
          EXPECT_EQ(r.status, 0) << c << "\n" << r.err;
          printed += r.out + "\n";
        }
        break;
      }
      case Example::Answer:
        ++answers;
        EXPECT_TRUE(same(pieces(e.text), pieces(printed))) << "README shows:\n"
                                                           << e.text << "the daemon printed:\n"
                                                           << printed;
        break;
      case Example::Kelmql: {
        ++queries;
        bj::object body;
        body["kelmql"] = e.text;
        auto r = http(daemon->port(), "POST", "/v1/databases/" + e.db + "/query",
                      bj::serialize(body), kJson);
        ASSERT_EQ(r.status, 200) << e.text << "\n" << r.body;
        const bj::array rows = bj::parse(r.body).at("rows").as_array();
        if (e.want == "(no rows)") {
          EXPECT_TRUE(rows.empty()) << e.text << "\n" << r.body;
        } else if (e.want[0] == '[' || e.want[0] == '{') {
          bj::value want = bj::parse(e.want);
          if (want.is_object()) want = bj::array{want};
          EXPECT_TRUE(same(want, rows)) << e.text << "\nwant " << e.want << "\ngot " << r.body;
        } else {
          std::string ids;
          for (const auto& row : rows) {
            const auto* id = row.as_object().if_contains("_id");
            ids += (ids.empty() ? "" : ", ") + (id ? bj::value_to<std::string>(*id) : "?");
          }
          EXPECT_EQ(ids, e.want) << e.text << "\n" << r.body;
        }
        break;
      }
    }
  }
  // The markers above are what the README must keep: a quick start with
  // answers and a primer of at least ten queries.
  EXPECT_GE(commands, 10);
  EXPECT_GE(answers, 10);
  EXPECT_GE(queries, 10);
  started.stop_all();
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace kelm::test

// Fixed answers standing in for statement routing until the real one lands:
// "SELECT <integer>" answers one row, BEGIN/COMMIT/ROLLBACK/SET are no-ops,
// "INSERT ..." reports one row stored, anything else is refused.
#include <charconv>

#include "common/unicode.h"
#include "pgwire/route.h"

namespace kelm::pgwire {

namespace {

bool starts_ci(std::string_view s, std::string_view head) {
  if (s.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    char a = s[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != head[i]) return false;
  }
  return true;
}

}  // namespace

StmtResult execute_stmt(std::string_view sql, std::string_view db_name,
                        const std::shared_ptr<db::Db>& db, bool read_only) {
  std::string_view s = unicode::trim(sql);
  if (starts_ci(s, "SELECT ")) {
    std::string_view rest = unicode::trim(s.substr(7));
    int64_t n = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec == std::errc() && p == rest.data() + rest.size()) {
      Executed e;
      json::object row;
      row["?column?"] = n;
      e.rows.emplace_back(std::move(row));
      e.tag = "SELECT";
      e.returns_rows = true;
      e.count_in_tag = true;
      return e;
    }
  }
  for (std::string_view word : {"BEGIN", "COMMIT", "ROLLBACK", "SET"}) {
    if (starts_ci(s, word)) return Executed{{}, {}, std::string(word), false, false};
  }
  if (starts_ci(s, "INSERT ")) {
    if (read_only) return err_msg("25006", "read-only");
    return Executed{{}, {}, "INSERT 0 1", false, false};
  }
  return err_msg("42601", "statement not supported yet");
}

}  // namespace kelm::pgwire

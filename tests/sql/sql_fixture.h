// Runs SQL statements over a small JSON fixture for the evaluator's tests: a
// resolver that answers each relation from a JSON object of arrays, and the
// result as column names, cell texts and EXPLAIN ANALYZE lines.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "sql/parser.h"
#include "sql/select.h"
#include "sql/value.h"

namespace kelm::sqltest {

class FixtureResolver : public sqlselect::RelationResolver {
 public:
  explicit FixtureResolver(std::string_view fixture_json) {
    json::value v = json::parse(fixture_json);
    for (auto& m : v.as_object()) tables_[std::string(m.key())] = m.value().as_array();
  }
  std::unique_ptr<sqlselect::Relation> resolve(const std::string& name) override {
    ++calls;
    auto it = tables_.find(name);
    if (it == tables_.end()) return nullptr;
    return std::make_unique<sqlselect::VecRelation>(
        std::vector<json::value>(it->second.begin(), it->second.end()));
  }
  int calls = 0;

 private:
  std::map<std::string, json::array> tables_;
};

struct Result {
  std::vector<std::string> columns;            // output names
  std::vector<std::vector<std::string>> rows;  // cell texts; NULL shows as "NULL"
  std::vector<std::string> plan;               // EXPLAIN ANALYZE lines
  std::string error;                           // the message when the statement failed
};

inline Result run(sqlselect::RelationResolver& resolver, std::string_view sql) {
  Result r;
  try {
    sqlselect::Select s = sqlselect::parse(sql);
    sqlselect::SelectOutput out = sqlselect::execute_inner(s, &resolver, nullptr);
    for (const auto& c : out.columns) r.columns.push_back(c.name);
    for (const auto& row : out.rows) {
      std::vector<std::string> cells;
      for (const auto& c : out.columns) {
        auto it = row.find(c.key);
        if (it == row.end() || it->value().is_null()) {
          cells.push_back("NULL");
        } else {
          cells.push_back(sqlselect::as_text(it->value()));
        }
      }
      r.rows.push_back(std::move(cells));
    }
    r.plan = sqlplan::explain_lines(out.plan);
  } catch (const Error& e) {
    r.error = e.what();
  }
  return r;
}

inline Result run(std::string_view fixture, std::string_view sql) {
  FixtureResolver res(fixture);
  return run(res, sql);
}

// Rows written compactly for table-driven tests: cells joined by "|", rows by
// ";" ("1|a;2|b").
inline std::string flat(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ';';
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j > 0) out += '|';
      out += rows[i][j];
    }
  }
  return out;
}

inline std::string flat_columns(const std::vector<std::string>& cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) out += '|';
    out += cols[i];
  }
  return out;
}

}  // namespace kelm::sqltest

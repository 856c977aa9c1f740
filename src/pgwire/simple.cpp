#include "pgwire/simple.h"

#include <fmt/format.h>

#include "common/unicode.h"
#include "pgwire/cells.h"

namespace kelm::pgwire {

std::vector<std::string_view> split_statements(std::string_view sql) {
  std::vector<std::string_view> out;
  bool in_literal = false;
  size_t start = 0;
  auto push = [&](size_t end) {
    std::string_view s = sql.substr(start, end - start);
    if (!unicode::trim(s).empty()) out.push_back(s);
  };
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\'') {
      in_literal = !in_literal;
    } else if (sql[i] == ';' && !in_literal) {
      push(i);
      start = i + 1;
    }
  }
  push(sql.size());
  return out;
}

void put_text_rows(Out& out, std::span<const json::value> rows, std::span<const Col> columns) {
  for (const auto& row : rows) {
    out.begin('D');
    out.i16(static_cast<int16_t>(columns.size()));
    for (const auto& c : columns) put_text_cell(out, field_of(row, c.source));
    out.finish();
  }
}

void run_simple_query(Out& out, std::string_view sql, Conn& conn) {
  auto stmts = split_statements(sql);
  if (stmts.empty()) {
    put_empty(out, 'I');
    return;
  }
  for (std::string_view stmt : stmts) {
    StmtResult r = conn.run(out, stmt);
    if (auto* err = std::get_if<ErrorResponse>(&r)) {
      out.append(err->bytes);
      return;
    }
    const Executed& e = std::get<Executed>(r);
    if (e.returns_rows) {
      std::vector<Col> cols = columns_for(e.rows, e.columns);
      std::vector<int32_t> oids;
      oids.reserve(cols.size());
      for (const auto& c : cols) oids.push_back(value_oid(e.rows, c.source));
      put_row_description(out, cols, oids, {});
      put_text_rows(out, e.rows, cols);
    }
    if (e.count_in_tag) {
      put_command_complete(out, fmt::format("{} {}", e.tag, e.rows.size()));
    } else {
      put_command_complete(out, e.tag);
    }
  }
}

}  // namespace kelm::pgwire

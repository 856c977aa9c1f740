#include "pgwire/classify.h"

#include <fmt/format.h>

#include "kelmql/executor.h"
#include "kelmql/parser.h"
#include "pgwire/bridge.h"
#include "pgwire/catalog.h"
#include "pgwire/text.h"
#include "sql/finish.h"
#include "sql/parser.h"

namespace kelm::pgwire {

namespace {

// Every catalogue relation's name holds one of these, in any letter case,
// and a name is only ever written out in the text.
bool may_name_catalogue(std::string_view sql) {
  for (std::string_view needle :
       {std::string_view("pg_"), std::string_view("information_schema")}) {
    for (size_t i = 0; i + needle.size() <= sql.size(); ++i) {
      if (equals_ci(sql.substr(i, needle.size()), needle)) return true;
    }
  }
  return false;
}

// A text the evaluator's parser refused is still a catalogue query when it
// spells one of these outside its string literals: an INSERT of the value
// 'from pg_x' is an INSERT. Where a quote may be escaped or commented out,
// the literals' bounds are not certain, and the whole text counts.
bool mentions_catalogue(std::string_view sql) {
  std::string lower = sqlselect::ascii_lower(sql);
  if (lower.find_first_of("\\$") == std::string::npos && lower.find("--") == std::string::npos &&
      lower.find("/*") == std::string::npos) {
    bool in_literal = false;  // a doubled quote inside turns it off and on again
    for (char& ch : lower) {
      if (ch == '\'') {
        in_literal = !in_literal;
      } else if (in_literal) {
        ch = ' ';
      }
    }
  }
  for (std::string_view needle : {"pg_catalog.", "information_schema.", "from pg_", "join pg_"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

void path_of_translation(Classified& c) {
  if (!c.stmt) {
    c.path = Classified::Path::Refused;
    c.message = *c.refusal;
    return;
  }
  if (auto* sel = std::get_if<Stmt::Select>(&c.stmt->v)) {
    c.path = Classified::Path::Read;
    try {
      c.query = kelmql::parse(sel->kelmql);
    } catch (const Error&) {
      // Run as text all the same, so that the error is the query language's.
    }
  } else if (std::holds_alternative<Stmt::Scalar>(c.stmt->v) ||
             std::holds_alternative<Stmt::Noop>(c.stmt->v)) {
    c.path = Classified::Path::Fixed;
  } else {
    c.path = Classified::Path::Write;
  }
}

// Whether the evaluator owns a statement it could parse: one that reads no
// relation when the translation refuses it, one that reads the catalogue
// always, one over collections when it is switched on for them.
bool evaluator_owns(const sqlselect::Select& select, std::string_view sql, Classified& c) {
  std::vector<std::string> names;
  select.collect_relations(names);
  if (names.empty()) {
    translate_once(c, sql);
    return !c.stmt;
  }
  for (const std::string& n : names) {
    if (pgcatalog::is_catalog(catalog_name(n))) return true;
  }
  return sql_engine_for_collections();
}

}  // namespace

void translate_once(Classified& c, std::string_view sql) {
  if (c.stmt || c.refusal) return;
  try {
    c.stmt = translate(sql);
  } catch (const Refused& e) {
    c.refusal = e.what();
  }
}

bool evaluator_may_own(std::string_view sql) {
  return sql_engine_for_collections() || may_name_catalogue(sql);
}

Classified classify(std::string_view sql) {
  Classified c;
  // The common statement is translated without being parsed as evaluator
  // SQL first.
  if (!evaluator_may_own(sql)) {
    translate_once(c, sql);
    // A statement without names that the translation refuses may still be
    // the evaluator's.
    if (c.stmt) {
      path_of_translation(c);
      return c;
    }
  }
  sqlselect::Select select;
  try {
    select = sqlselect::parse(sql);
  } catch (const std::exception& e) {
    if (mentions_catalogue(sql)) {
      c.path = Classified::Path::Unreadable;
      c.message = fmt::format("this catalogue query uses SQL this endpoint does not implement: {}",
                              e.what());
      translate_once(c, sql);
      return c;
    }
    translate_once(c, sql);
    path_of_translation(c);
    return c;
  }
  if (evaluator_owns(select, sql, c)) {
    c.path = Classified::Path::Evaluator;
    c.select = std::move(select);
    return c;
  }
  translate_once(c, sql);
  path_of_translation(c);
  return c;
}

namespace {
// Nodes a SELECT may read and still be answered on the connection's loop.
constexpr uint64_t kQuickReads = 256;
}  // namespace

bool is_quick(const Classified& c) {
  if (c.path == Classified::Path::Fixed) return true;
  // One row is one put, as quick as an HTTP put, which is written on the
  // connection's loop too.
  if (c.path == Classified::Path::Write) {
    const auto* ins = std::get_if<Stmt::Insert>(&c.stmt->v);
    return ins != nullptr && ins->rows.size() == 1;
  }
  if (c.path != Classified::Path::Read || !c.query) return false;
  // A read by id or of the first few ids costs what it returns, whatever
  // the collection holds.
  const kelmql::Query& q = *c.query;
  std::optional<uint64_t> reads = kelmql::nodes_read_at_most(q);
  return !q.aggregate && !q.search && reads && *reads <= kQuickReads;
}

}  // namespace kelm::pgwire

// SQL statement text on the PostgreSQL endpoint: the text helpers and the
// translation take any bytes. Normalising twice changes nothing, a keyword
// found is really there, the translation either plans the statement or
// refuses it with a message, routing (read-only, over a small in-memory
// database) answers every statement with a result or an ErrorResponse, and a
// read kept as a template over its literals reads another text of its
// statement exactly as that text's own translation does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "engine/db.h"
#include "pgwire/classify.h"
#include "pgwire/literal_template.h"
#include "pgwire/route.h"
#include "pgwire/text.h"
#include "pgwire/translate.h"

namespace {

using namespace kelm;

std::shared_ptr<db::Db> build_db() {
  auto db = db::Db::in_memory();
  db->put("t", "a", json::parse(R"({"a":1,"b":"x y","region":"EU","amount":5})"));
  db->put("t", "b", json::parse(R"({"a":2.5,"b":"it's","region":"US","amount":-3})"));
  db->put("t", "c", json::parse(R"([1,2])"));
  db->put("users", "u1", json::parse(R"({"name":"Ann","age":31})"));
  return db;
}

const std::shared_ptr<db::Db>& database() {
  static std::shared_ptr<db::Db> db = build_db();
  return db;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// The text with every string literal's bytes turned: digits and letters move
// on by one within their kind, "_" and "-" swap, and the content is reversed.
std::string other_literals(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '"') {
      const size_t close = out.find('"', i + 1);
      if (close == std::string::npos) break;
      i = close;
      continue;
    }
    if (out[i] != '\'') continue;
    const size_t close = out.find('\'', i + 1);
    if (close == std::string::npos) break;
    for (size_t j = i + 1; j < close; ++j) {
      char& c = out[j];
      if (c == '9')
        c = '0';
      else if (c >= '0' && c < '9')
        ++c;
      else if (c == 'z')
        c = 'a';
      else if (c == 'Z')
        c = 'A';
      else if ((c >= 'a' && c < 'z') || (c >= 'A' && c < 'Z'))
        ++c;
      else if (c == '_')
        c = '-';
      else if (c == '-')
        c = '_';
    }
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                 out.begin() + static_cast<std::ptrdiff_t>(close));
    i = close;
  }
  return out;
}

bool same_pred(const kelm::kelmql::Pred& a, const kelm::kelmql::Pred& b) {
  if (a.kind != b.kind || a.field != b.field || a.op != b.op || a.value != b.value ||
      a.values != b.values || a.lo != b.lo || a.hi != b.hi || a.pattern != b.pattern ||
      a.negated != b.negated || a.case_insensitive != b.case_insensitive ||
      a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_pred(a.children[i], b.children[i])) return false;
  return true;
}

void check_template(std::string_view text) {
  pgwire::Classified own;
  try {
    own = pgwire::classify(text);
  } catch (const std::exception&) {
    return;
  }
  std::unique_ptr<pgwire::LiteralTemplate> t = pgwire::LiteralTemplate::make(text, own);
  if (!t) return;
  const std::string other = other_literals(text);
  if (!t->apply(other)) return;
  const pgwire::Classified want = pgwire::classify(other);
  const pgwire::Classified& got = *t->classified();
  const auto* w = want.stmt ? std::get_if<pgwire::Stmt::Select>(&want.stmt->v) : nullptr;
  const auto& g = std::get<pgwire::Stmt::Select>(got.stmt->v);
  if (want.path != got.path || w == nullptr || w->kelmql != g.kelmql || !want.query ||
      !want.query->where || !same_pred(*want.query->where, *got.query->where) ||
      pgwire::is_quick(want) != pgwire::is_quick(got))
    fail("a template read a text otherwise than its own translation", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string once = pgwire::normalise(text);
  if (pgwire::normalise(once) != once) fail("normalise is not idempotent", text);
  for (std::string_view kw : {"FROM", "RETURNING", "ORDER BY", "AS OF SYSTEM TIME"}) {
    if (auto p = pgwire::find_kw(text, kw)) {
      if (*p + kw.size() > text.size() || !pgwire::equals_ci(text.substr(*p, kw.size()), kw))
        fail("find_kw gave a position without the keyword", text);
    }
  }
  (void)pgwire::split_top(text);
  (void)pgwire::split_table_alias(text);
  try {
    (void)pgwire::sql_literals_to_kelmql(text);
  } catch (const pgwire::Refused&) {  // a quoted name that is no single word
  }
  try {
    (void)pgwire::strip_column_qualifiers(text, "t", std::string("u"));
  } catch (const pgwire::Refused&) {
  }

  try {
    const pgwire::Stmt st = pgwire::translate(text);
    (void)pgwire::wants_returning(st);
  } catch (const pgwire::Refused& e) {
    if (e.message().empty()) fail("refusal without a message", text);
  }

  check_template(text);

  pgwire::Session session;
  const pgwire::StmtResult r = pgwire::execute_stmt(text, "fz", database(), true, session);
  if (const auto* e = std::get_if<pgwire::ErrorResponse>(&r)) {
    if (e->bytes.size() < 6 || e->bytes[0] != 'E') fail("malformed ErrorResponse", text);
  } else {
    for (const json::value& row : std::get<pgwire::Executed>(r).rows) (void)json::to_string(row);
  }
  return 0;
}

// SQL statement text on the PostgreSQL endpoint: the text helpers and the
// translation take any bytes. Normalising twice changes nothing, a keyword
// found is really there, the translation either plans the statement or
// refuses it with a message, and routing (read-only, over a small in-memory
// database) answers every statement with a result or an ErrorResponse.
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

  pgwire::Session session;
  const pgwire::StmtResult r = pgwire::execute_stmt(text, "fz", database(), true, session);
  if (const auto* e = std::get_if<pgwire::ErrorResponse>(&r)) {
    if (e->bytes.size() < 6 || e->bytes[0] != 'E') fail("malformed ErrorResponse", text);
  } else {
    for (const json::value& row : std::get<pgwire::Executed>(r).rows) (void)json::to_string(row);
  }
  return 0;
}

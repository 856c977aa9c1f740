/*
 * Classifies one SQL statement by prefix tests and builds its Stmt, or throws Refused. translate()
 * keeps two texts: `s` in the case it was written in, from which names and literals are read, and
 * `u` in upper case, which the keyword tests use. Session words become no-ops, a few probes get
 * fixed answers, and writes and other SELECTs go to their own translators. The tests run in order
 * and the first match wins, so the narrow SELECT probes stand ahead of the general SELECT.
 */
#include "pgwire/translate.h"

#include <fmt/format.h>

#include "common/pg_identity.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "pgwire/translate_select.h"
#include "pgwire/translate_write.h"

namespace kelm::pgwire {

namespace {

struct DdlRefusal {
  std::string_view word;
  std::string_view reason;
};
// Serves twice: translate() matches statements against the words, and refuse_ddl looks up the
// reason. A new row needs no other change unless an earlier test in translate() takes the word.
constexpr DdlRefusal kDdl[] = {
    {"CREATE",
     "DDL is not supported — collections are created implicitly by the first write to them, "
     "because KELM is schemaless"},
    {"ALTER", "DDL is not supported — there is no schema to alter"},
    {"DROP", "DDL is not supported; drop a database with DELETE /v1/databases/<db>"},
    {"TRUNCATE",
     "not supported, and not an oversight: KELM is append-only so that history cannot be "
     "discarded. That is the product"},
    {"COPY", "not supported; use GET /v1/databases/<db>/since for bulk export"},
    {"GRANT", "there is no SQL-level privilege system; auth is the bearer token"},
    {"REVOKE", "there is no SQL-level privilege system; auth is the bearer token"},
};

[[noreturn]] void refuse_ddl(std::string_view word) {
  for (const DdlRefusal& d : kDdl)
    if (d.word == word) throw Refused(fmt::format("{} is not supported — {}", d.word, d.reason));
  // Reached only for a word that is not in the table; the callers here pass table words.
  throw Refused("unknown statement");
}

[[noreturn]] void refuse_general(std::string_view s) {
  throw Refused(fmt::format(
      "only SELECT, INSERT, UPDATE and DELETE are supported on the Postgres endpoint (got {})",
      quote_debug(split_first_word(s).first)));
}

Stmt scalar(std::string name, std::string value) {
  return Stmt{Stmt::Scalar{{std::move(name)}, {std::move(value)}}};
}

Stmt noop(std::string tag, TxnWord txn = TxnWord::None) {
  return Stmt{Stmt::Noop{std::move(tag), txn}};
}

// The command tag PostgreSQL gives a DISCARD statement.
std::string discard_tag(std::string_view s) {
  // The second word of the statement: the inner split drops DISCARD, the outer one takes what
  // follows. `DISCARD TEMPORARY` gives DISCARD TEMP; an absent or different word is tagged ALL.
  const std::string_view what = split_first_word(split_first_word(s).second).first;
  if (equals_ci(what, "PLANS")) return "DISCARD PLANS";
  if (equals_ci(what, "SEQUENCES")) return "DISCARD SEQUENCES";
  if (equals_ci(what, "TEMP") || equals_ci(what, "TEMPORARY")) return "DISCARD TEMP";
  return "DISCARD ALL";
}

Stmt show(std::string_view s, std::string_view u) {
  // The name is read from the statement as written; `u` begins with "SHOW "
  // byte for byte even when the statement's own first word does not.
  const std::string_view behind = starts_with_ci(s, "SHOW ") ? s.substr(5) : u.substr(5);
  std::string name = unicode::to_lower(trim(behind));
  // The SQL-standard spelling of the same setting.
  if (name == "transaction isolation level") name = "transaction_isolation";
  // Looked up after the spelling is unified, and copied before `name` is moved into the answer as
  // its column name.
  std::string value(pg_identity::shown_value(name));
  return scalar(std::move(name), std::move(value));
}

}  // namespace

Stmt translate(std::string_view sql) {
  // Owns the bytes that `s` views. Stmt holds its own strings, so the result does not depend on
  // this local.
  const std::string normalised = normalise(sql);
  std::string_view s = trim(normalised);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  // Removing semicolons can expose blanks: `SELECT 1 ;` must become `SELECT 1` to match the exact
  // comparison below.
  s = trim(s);
  if (s.empty()) return noop("");
  const std::string u = unicode::to_upper(s);
  const std::string_view uv = u;

  // END and ABORT are the other spellings of COMMIT and ROLLBACK.
  if (uv == "END" || uv.starts_with("END ")) return noop("COMMIT", TxnWord::Commit);
  if (uv.size() <= 3) refuse_general(s);
  if (uv.starts_with("SET ")) return noop("SET");
  // A bare four-byte word: DROP and COPY still get their own reason, the others the general
  // refusal.
  if (uv.size() == 4) {
    if (uv == "DROP" || uv == "COPY") refuse_ddl(uv);
    refuse_general(s);
  }
  if (uv.starts_with("BEGIN")) return noop("BEGIN", TxnWord::Begin);
  if (uv.starts_with("START TRANSACTION")) return noop("START TRANSACTION", TxnWord::Begin);
  if (uv == "ABORT" || uv.starts_with("ABORT ")) return noop("ROLLBACK", TxnWord::Rollback);
  if (uv.starts_with("COMMIT")) return noop("COMMIT", TxnWord::Commit);
  if (uv.starts_with("ROLLBACK")) return noop("ROLLBACK", TxnWord::Rollback);
  if (uv.starts_with("DISCARD")) return noop(discard_tag(s));
  if (uv.starts_with("LISTEN ")) return noop("LISTEN");
  if (uv.starts_with("UNLISTEN ")) return noop("UNLISTEN");
  if (uv.starts_with("SHOW ")) return show(s, uv);
  // translate_select refuses a statement without FROM, so probes like these must be answered
  // before it is reached.
  if (uv == "SELECT VERSION()") return scalar("version", std::string(pg_identity::kVersionText));
  if (uv == "SELECT 1") return scalar("?column?", "1");
  if (uv.starts_with("SELECT CURRENT_SCHEMA"))
    return scalar("current_schema", std::string(pg_identity::kSchema));
  if (uv.starts_with("SELECT CURRENT_DATABASE"))
    return scalar("current_database", std::string(pg_identity::kDatabase));
  if (uv.starts_with("SELECT CURRENT_USER") || uv.starts_with("SELECT USER"))
    return scalar("current_user", std::string(pg_identity::kUser));
  if (uv.starts_with("INSERT")) return translate_insert(s);
  if (uv.starts_with("UPDATE")) return translate_update(s);
  if (uv.starts_with("DELETE")) return translate_delete(s);
  // `CREATE TABLE t (a int)` matches the CREATE row. The table's word is passed on, not the
  // statement, so that the lookup in refuse_ddl finds it.
  for (const DdlRefusal& d : kDdl)
    if (uv.starts_with(d.word)) refuse_ddl(d.word);
  if (uv.starts_with("SELECT")) return translate_select(s, uv);
  refuse_general(s);
}

bool wants_returning(const Stmt& stmt) {
  if (auto* i = std::get_if<Stmt::Insert>(&stmt.v)) return i->returning.present;
  if (auto* u = std::get_if<Stmt::Update>(&stmt.v)) return u->returning.present;
  if (auto* d = std::get_if<Stmt::Delete>(&stmt.v)) return d->returning.present;
  return false;
}

}  // namespace kelm::pgwire

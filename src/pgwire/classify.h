// The statement classifier: what kind of statement a text is and which path
// of the endpoint owns it. Routing, EXPLAIN, Parse's check, Describe's typing
// and the choice between the connection's loop and the statement pool all ask
// it, so the order in which the paths are tried is written here once, and a
// statement is parsed and translated once however many of them ask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelmql/query.h"
#include "pgwire/translate.h"
#include "sql/ast.h"

namespace kelm::pgwire {

struct Classified {
  enum class Path : uint8_t {
    Evaluator,   // the SQL evaluator answers it (catalogue queries; collections when on)
    Unreadable,  // names the catalogue, but the evaluator's parser cannot read it: 0A000
    Read,        // a SELECT translated into a KELMQL read
    Write,       // an INSERT, UPDATE or DELETE translated into a write plan
    Fixed,       // a one-row scalar answer or an accepted no-op command
    Refused,     // the translation refuses it: 0A000 with its message
  };
  Path path = Path::Refused;
  // Evaluator: the evaluator's parse of the text.
  std::optional<sqlselect::Select> select;
  // The translation, when it was made (always for Read, Write, Fixed,
  // Refused and Unreadable), or its refusal.
  std::optional<Stmt> stmt;
  std::optional<std::string> refusal;
  // Read: the KELMQL parse of the translated text, when it parses.
  std::optional<kelmql::Query> query;
  // Refused and Unreadable: the message the client is sent (Unreadable's
  // gives the evaluator parser's complaint).
  std::string message;
};

// Decides the path of one statement text (EXPLAIN is not unwrapped here).
// Throws only what the translation throws beyond its refusals.
Classified classify(std::string_view sql);

// Whether the evaluator may own a text, told without parsing it: with the
// evaluator off for collections, a text that names no catalogue relation is
// never the evaluator's.
bool evaluator_may_own(std::string_view sql);

// Makes the translation of the classified `sql` when it was not made yet.
void translate_once(Classified& c, std::string_view sql);

// Whether a classified statement is answered at once: a fixed answer, a
// one-row INSERT, or a read of one document by _id or of the first few ids.
bool is_quick(const Classified& c);

}  // namespace kelm::pgwire

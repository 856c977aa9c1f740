// The SQL front half: the lexer either lists tokens ending in one Eof or
// throws one kelm::Error; the parser either builds a tree or throws one
// kelm::Error with a message. A tree copies to an equal tree, prints, and
// answers its queries (relations, aggregates) without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/print.h"

using namespace kelm;
using namespace kelm::sqlselect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool lexes = true;
  try {
    std::vector<Tok> toks = lex(text);
    if (toks.empty() || toks.back().kind != Tok::Kind::Eof) std::abort();
    for (size_t i = 0; i + 1 < toks.size(); ++i) {
      if (toks[i].kind == Tok::Kind::Eof) std::abort();
      if (toks[i].debug().empty()) std::abort();
    }
  } catch (const Error& e) {
    if (e.message().empty()) std::abort();
    lexes = false;
  }

  Select s;
  try {
    s = parse(text);
  } catch (const Error& e) {
    if (e.message().empty()) std::abort();
    return 0;
  }
  if (!lexes) std::abort();  // a lexer failure is always the parse's failure

  Select copy = s;
  if (!(copy == s)) std::abort();
  std::vector<std::string> names;
  s.collect_relations(names);
  for (const SelectItem& i : s.items) (void)has_aggregate(i.expr);
  if (to_string(s).empty()) std::abort();
  return 0;
}

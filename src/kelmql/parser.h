// Query-language text to a Query. Touches no database, so it serves the
// executor and every caller that only needs the parsed form. Every failure is
// one kelm::Error whose message is part of the interface (clients see it after
// "KELMQL error: " and as PostgreSQL error text).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelmql/lexer.h"
#include "kelmql/query.h"

namespace kelm::kelmql {

// Lexes and parses; throws kelm::Error with a single message on the first fault.
Query parse(std::string_view text);

// Recursive-descent parser over a token list. Nesting of parentheses and NOT
// is capped at kMaxQueryNesting levels.
class Parser {
 public:
  explicit Parser(std::vector<Tok> tokens) : tokens(std::move(tokens)) {}

  Query parse_query();

  // The current token (Eof past the end) and the primitive steps.
  const Tok& peek() const;
  const Tok& advance();  // the current token, then one step on (also past the end)
  void expect_kw(std::string_view name);
  bool eat_kw(std::string_view name);
  std::string parse_field(std::string_view label);
  std::pair<AggKind, bool> parse_agg_kw();  // the kind, and whether it takes a field

  Pred parse_pred();
  Pred parse_and();
  Pred parse_not();
  Pred parse_primary();
  boost::json::value parse_value();

  std::vector<Tok> tokens;
  size_t pos = 0;

 private:
  void enter();  // one nesting level deeper; refuses past the cap
  int depth_ = 0;
};

}  // namespace kelm::kelmql

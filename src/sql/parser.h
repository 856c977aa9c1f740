// The SQL parser: one SELECT statement (with set operations, joins, grouping
// and its tail) into a Select. Hand-written recursive descent over the lexer's
// tokens; every failure is one kelm::Error whose message names the offending
// token by its debug text ("expected ')', got Eof").
//
// Statements nested deeper than kMaxDepth levels (parentheses, subqueries,
// prefix operators, chained infix operators, postfix forms) are refused with
// "statement is nested too deeply: the limit is 256 levels", so neither the
// parser nor anything walking its trees can exhaust the stack.
//
// BETWEEN holds its operand twice (four times with SYMMETRIC), so stacked
// BETWEENs double the tree each time; the copies a statement may make are
// capped at kMaxCopiedNodes nodes ("statement is too large: ...").
//
// A Parser lives for one statement and is not shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/lexer.h"
#include "sql/token.h"

namespace kelm::sqlselect {

// Parses one statement: a query, an optional ";" and nothing else. Throws
// kelm::Error with the lexer's or the parser's message; a lexer failure
// anywhere in the text wins over a parser failure.
Select parse(std::string_view text);

// Whether an upper-case word is one of the 45 words that end a select item or
// FROM item instead of naming its alias (FROM, WHERE, JOIN, NULLS ...).
bool is_clause_keyword(std::string_view upper);

// The binding power of an infix operator (1 OR ... 7 * / %), none for any
// other text.
std::optional<uint8_t> binding_power(std::string_view op);

inline constexpr size_t kMaxCopiedNodes = 1'000'000;

class Parser {
 public:
  // Tokens are lexed as the parser asks for them.
  explicit Parser(std::string_view text) : lexer_(text) {}
  // Over a ready token list (ending with Eof).
  explicit Parser(std::vector<Tok> tokens);

  // The whole statement: query, optional ";", Eof.
  Select parse_statement();

  // The cursor. Reading past the end yields Eof. The reference lasts until
  // the next call of peek() or advance().
  const Tok& peek(size_t ahead = 0) {
    const size_t i = pos_ + ahead - base_;
    if (i < buf_.size()) [[likely]]
      return buf_[i];
    return lex_up_to(pos_ + ahead);
  }
  Tok advance();
  void expect_punct(char c);
  void expect_kw(std::string_view kw);
  bool eat_kw(std::string_view kw);
  size_t pos() const { return pos_; }

  // Statements and clauses.
  Select parse_query();
  void parse_query_tail(Select& s);
  Select parse_select_body();
  TableRef parse_table_ref();
  void parse_table_alias(TableRef& t);
  std::vector<OrderBy> parse_sort_list();

  // Expressions.
  Expr parse_bin(uint8_t min);
  Expr parse_unary();
  Expr parse_atom();
  Expr parse_postfix(Expr e);
  Expr parse_name_tail(std::string first);

 private:
  struct Tail {
    std::vector<OrderBy> order_by;
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    bool written = false;  // ORDER BY, LIMIT or OFFSET appeared
  };
  // Counts nesting levels for the scope of one parse function.
  class Level {
   public:
    explicit Level(Parser& p) : p_(p) {}
    ~Level() { p_.depth_ -= n_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    void add();

   private:
    Parser& p_;
    unsigned n_ = 0;
  };

  const Tok& lex_up_to(size_t index);
  bool eat_punct(char c);
  void parse_arms(Select& top);
  Tail read_tail();
  uint64_t read_count(std::string_view clause);
  std::string parse_type_name(std::string_view first_message);
  Expr parse_in(Expr e, bool negated);

  Lexer lexer_;
  bool lexed_all_ = false;
  bool lexer_failed_ = false;
  // Tokens from index base_ on. A reference from peek() lasts until the next
  // peek() or advance().
  std::vector<Tok> buf_;
  size_t base_ = 0;
  size_t pos_ = 0;
  unsigned depth_ = 0;
  size_t copied_ = 0;  // nodes copied for BETWEEN operands
};

}  // namespace kelm::sqlselect

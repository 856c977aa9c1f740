/*
 * Recursive-descent parser that pulls tokens from the lexer on demand and builds a Select tree, or
 * throws an Error at the first thing it cannot read. A statement goes through select body, set
 * arms and tail; expressions go from parse_bin() down through unary and atom and back out through
 * the postfix forms, and subqueries lead back to parse_query(). The methods share one cursor: each
 * starts on its first token and leaves the cursor behind its last. References into the token
 * buffer last only until the next lookahead or advance(), and depth_ bounds the nesting of the
 * whole statement.
 */
#include "sql/parser.h"

#include <cmath>

#include "common/error.h"
#include "common/quote.h"
#include "common/unicode.h"

namespace kelm::sqlselect {

namespace {

[[noreturn]] void fail(std::string message) {
  throw Error(std::move(message));
}

// A message with one token's debug text in place of "{}".
[[noreturn]] void fail_tok(std::string_view before, const Tok& t, std::string_view after = {}) {
  std::string m(before);
  m += t.debug();
  m += after;
  fail(std::move(m));
}

const Tok& eof_token() {
  static const Tok eof;
  return eof;
}

std::string lower(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::to_lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A whole, non-negative number: the LIMIT, OFFSET, AS OF and ORDER BY forms.
bool is_count(const Tok& t, double at_least) {
  return t.kind == Tok::Kind::Num && t.num >= at_least && std::floor(t.num) == t.num;
}

// Converting a double of 2^64 or more to uint64_t is undefined, so such values are capped first.
// Callers have ruled out negative ones with is_count().
uint64_t saturate(double v) {
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

// A number literal: whole values up to 2^63 become integers (2^63 itself the
// largest int64), other finite values doubles, infinity null.
boost::json::value number_literal(double v) {
  if (std::isinf(v)) return nullptr;
  if (std::floor(v) == v && std::fabs(v) <= 9223372036854775808.0) {
    // As a double this constant rounds up to 2^63, so within this branch it matches just that
    // value, which int64_t cannot hold.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    return static_cast<int64_t>(v);
  }
  return v;
}

Expr literal(boost::json::value v) {
  return Expr::Literal{std::move(v)};
}

Expr binary(std::string op, Expr left, Expr right) {
  return Expr::Binary{std::move(op), std::move(left), std::move(right)};
}

// Words that cannot be an alias without AS: in SELECT a FROM t the FROM has to end the item and
// not name it. The check is made for bare aliases only.
constexpr std::string_view kClauseKeywords[] = {
    "ON",     "OR",      "AS",       "IS",        "IN",       "AND",    "FOR",    "ASC",
    "NOT",    "END",     "ALL",      "FROM",      "JOIN",     "LEFT",   "FULL",   "INTO",
    "DESC",   "LIKE",    "THEN",     "WHEN",      "ELSE",     "CASE",   "WITH",   "WHERE",
    "GROUP",  "ORDER",   "LIMIT",    "RIGHT",     "INNER",    "CROSS",  "OUTER",  "USING",
    "UNION",  "FETCH",   "NULLS",    "ILIKE",     "HAVING",   "OFFSET", "EXCEPT", "WINDOW",
    "SELECT", "BETWEEN", "DISTINCT", "INTERSECT", "RETURNING"};

constexpr std::string_view kBareFunctions[] = {
    "USER",           "CURRENT_USER",    "SESSION_USER",
    "CURRENT_SCHEMA", "CURRENT_CATALOG", "CURRENT_DATABASE",
    "VERSION"};

}  // namespace

bool is_clause_keyword(std::string_view upper) {
  for (std::string_view k : kClauseKeywords)
    if (k == upper) return true;
  return false;
}

// A higher power binds tighter. Power 3 belongs to no operator: parse_bin(3) is how NOT and the
// BETWEEN bounds take comparisons but stop at AND and OR. No value means that the token is not a
// binary operator, which ends the expression.
std::optional<uint8_t> binding_power(std::string_view op) {
  if (op == "OR") return 1;
  if (op == "AND") return 2;
  if (op == "||") return 5;
  if (op == "+" || op == "-") return 6;
  if (op == "*" || op == "/" || op == "%") return 7;
  static constexpr std::string_view kCompare[] = {"=",   "<",    ">",     "~",        "<>",
                                                  "!=",  "<=",   ">=",    "~*",       "!~",
                                                  "!~*", "LIKE", "ILIKE", "NOT LIKE", "NOT ILIKE"};
  for (std::string_view c : kCompare)
    if (c == op) return 4;
  return std::nullopt;
}

Select parse(std::string_view text) {
  Parser p(text);
  return p.parse_statement();
}

// ---------------------------------------------------------------------------
// The cursor.

Parser::Parser(std::vector<Tok> tokens) : lexer_({}), lexed_all_(true) {
  buf_ = std::move(tokens);
  if (buf_.empty() || buf_.back().kind != Tok::Kind::Eof) buf_.emplace_back();
}

// want counts tokens from the start of the statement; buf_ holds those from base_ on, so want must
// not be below base_. Tokens are lexed just as far as asked, and past the Eof the shared one is
// returned. Growing buf_ can move its contents, which invalidates references handed out earlier.
const Tok& Parser::lex_up_to(size_t want) {
  while (base_ + buf_.size() <= want) {
    if (lexed_all_) return eof_token();
    try {
      buf_.push_back(lexer_.next());
    } catch (const Error&) {
      // Tells parse_statement() that this error is the lexer's own, so the rest need not be lexed
      // to look for one.
      lexer_failed_ = true;
      throw;
    }
    if (buf_.back().kind == Tok::Kind::Eof) lexed_all_ = true;
  }
  return buf_[want - base_];
}

Tok Parser::advance() {
  peek();
  // A token once passed is never read again (the OPERATOR(...) form rewinds
  // only over tokens it stepped past without advance), so it moves out.
  Tok t = pos_ - base_ < buf_.size() ? std::move(buf_[pos_ - base_]) : Tok{};
  ++pos_;
  // Drop what lies behind now and then; the few tokens ahead move down.
  if (pos_ - base_ >= 256 && pos_ - base_ <= buf_.size()) {
    // The check against the size keeps the erase inside buf_ when the cursor has run past the Eof.
    // base_ moves by the same number: with 257 tokens held and pos_ at 256, one token stays and
    // becomes buf_[0].
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ - base_));
    base_ = pos_;
  }
  return t;
}

void Parser::expect_punct(char c) {
  if (peek().is_punct(c)) {
    advance();
    return;
  }
  std::string m = "expected ";
  append_char_debug(m, static_cast<unsigned char>(c));
  m += ", got ";
  fail_tok(m, peek());
}

void Parser::expect_kw(std::string_view kw) {
  if (peek().is_kw(kw)) {
    advance();
    return;
  }
  std::string m = "expected ";
  m += kw;
  m += " , got ";
  fail_tok(m, peek());
}

bool Parser::eat_kw(std::string_view kw) {
  if (!peek().is_kw(kw)) return false;
  advance();
  return true;
}

bool Parser::eat_punct(char c) {
  if (!peek().is_punct(c)) return false;
  advance();
  return true;
}

void Parser::Level::add() {
  if (++p_.depth_ > kMaxDepth) {
    // Takes the level back before failing, so depth_ counts only levels that n_ also records.
    --p_.depth_;
    fail("statement is nested too deeply: the limit is 256 levels");
  }
  ++n_;
}

// ---------------------------------------------------------------------------
// Statements.

Select Parser::parse_statement() {
  try {
    Select s;
    if (peek().is_punct('(') && peek(1).is_kw("SELECT")) {
      // A parenthesised first query. Its own ORDER BY, LIMIT and OFFSET stay
      // when nothing follows; later clauses and arms join the same Select,
      // which cannot also hold a LIMIT or OFFSET of the first query alone.
      advance();
      s = parse_query();
      expect_punct(')');
      const bool cut = s.limit || s.offset;
      // Arms from inside the parentheses are already in the list, so only growth beyond this count
      // means that another arm follows.
      const size_t arms = s.arms.size();
      parse_arms(s);
      const bool more_arms = s.arms.size() > arms;
      Tail tail = read_tail();
      if (cut && (more_arms || tail.written)) {
        fail(
            "a parenthesised first query with its own LIMIT or OFFSET cannot be followed by "
            "UNION, INTERSECT, EXCEPT, ORDER BY, LIMIT or OFFSET — write it as a subquery in "
            "FROM");
      }
      if (more_arms || tail.written) {
        // Without arms an ORDER BY inside still orders what a LIMIT outside cuts.
        if (tail.order_by.empty() && !more_arms) tail.order_by = std::move(s.order_by);
        s.order_by = std::move(tail.order_by);
        // Nothing is lost here: a first query with a limit or offset of its own has already failed
        // above.
        s.limit = tail.limit;
        s.offset = tail.offset;
      }
    } else {
      s = parse_query();
    }
    eat_punct(';');
    if (peek().kind != Tok::Kind::Eof) fail_tok("unexpected trailing tokens: ", peek());
    return s;
  } catch (const Error&) {
    // The lexer's verdict covers the whole text and comes first.
    if (!lexer_failed_) lexer_.check_rest();
    // Reached when the rest lexes without error, or when the error was the lexer's. For SELECT )
    // 'abc the call above throws first, so the message is about the unterminated string and not
    // about the parenthesis.
    throw;
  }
}

// The tail is read after the arms, so ORDER BY and LIMIT belong to the combined query. Each nested
// query takes a level, which bounds the recursion through subqueries.
Select Parser::parse_query() {
  Level level(*this);
  level.add();
  Select top = parse_select_body();
  parse_arms(top);
  parse_query_tail(top);
  return top;
}

// Collects arms in written order without grouping them by operator: a UNION b INTERSECT c becomes
// a with the arms b and c, each carrying its own operator.
void Parser::parse_arms(Select& top) {
  while (true) {
    SetOp op;
    if (peek().is_kw("UNION")) {
      op = SetOp::Union;
    } else if (peek().is_kw("INTERSECT")) {
      op = SetOp::Intersect;
    } else if (peek().is_kw("EXCEPT")) {
      op = SetOp::Except;
    } else {
      return;
    }
    advance();
    bool all = false;
    if (!eat_kw("DISTINCT")) all = eat_kw("ALL");
    Select arm;
    // In parentheses an arm may have its own arms and tail; a bare one is read only up to HAVING,
    // which leaves a following ORDER BY or LIMIT to the whole query.
    if (eat_punct('(')) {
      arm = parse_query();
      expect_punct(')');
    } else {
      arm = parse_select_body();
    }
    top.arms.push_back(SetArm{std::move(arm), all, op});
  }
}

uint64_t Parser::read_count(std::string_view clause) {
  Tok t = advance();
  if (!is_count(t, 0)) {
    std::string m(clause);
    m += " expects a non-negative integer, got ";
    fail_tok(m, t);
  }
  return saturate(t.num);
}

Parser::Tail Parser::read_tail() {
  Tail tail;
  if (eat_kw("ORDER")) {
    expect_kw("BY");
    tail.order_by = parse_sort_list();
    tail.written = true;
  }
  // LIMIT and OFFSET come in either order and may repeat; the last one counts, and LIMIT ALL
  // clears an earlier limit. written becomes true even then, since parse_statement() has to know
  // that a clause was there, not just its value.
  while (true) {
    if (eat_kw("OFFSET")) {
      tail.offset = read_count("OFFSET");
      if (!eat_kw("ROW")) eat_kw("ROWS");
    } else if (eat_kw("LIMIT")) {
      if (eat_kw("ALL")) {
        tail.limit.reset();
      } else {
        tail.limit = read_count("LIMIT");
      }
    } else {
      break;
    }
    tail.written = true;
  }
  return tail;
}

void Parser::parse_query_tail(Select& s) {
  Tail tail = read_tail();
  s.order_by = std::move(tail.order_by);
  s.limit = tail.limit;
  s.offset = tail.offset;
}

std::vector<OrderBy> Parser::parse_sort_list() {
  std::vector<OrderBy> keys;
  do {
    OrderBy key;
    // A whole number from 1 up is a position unless an operator follows: ORDER BY 2 sets position
    // 2, while ORDER BY 2 + a and ORDER BY 0 are read as expressions.
    if (is_count(peek(), 1) && peek(1).kind != Tok::Kind::Op) {
      key.position = saturate(advance().num);
    } else {
      key.expr = parse_bin(0);
    }
    if (!eat_kw("ASC") && eat_kw("DESC")) key.desc = true;
    if (eat_kw("NULLS")) {
      if (eat_kw("FIRST")) {
        key.nulls_first = true;
      } else if (eat_kw("LAST")) {
        key.nulls_first = false;
      } else {
        fail_tok("expected FIRST or LAST after NULLS, got ", peek());
      }
    } else {
      // Without NULLS, nulls sort as if larger than every value: last for ASC, first for DESC.
      key.nulls_first = key.desc;
    }
    keys.push_back(std::move(key));
  } while (eat_punct(','));
  return keys;
}

Select Parser::parse_select_body() {
  expect_kw("SELECT");
  Select s;
  if (eat_kw("DISTINCT")) {
    s.distinct = true;
    if (peek().is_kw("ON")) fail("DISTINCT ON is not supported");
    eat_kw("ALL");
  } else {
    eat_kw("ALL");
  }

  do {
    SelectItem item{parse_bin(0), std::nullopt};
    if (eat_kw("AS")) {
      Tok a = advance();
      if (!a.is_name()) fail_tok("expected an alias after AS, got ", a);
      item.alias = std::move(a.text);
    } else if ((peek().kind == Tok::Kind::Word && !is_clause_keyword(peek().upper)) ||
               peek().kind == Tok::Kind::Quoted) {
      item.alias = advance().text;
    }
    s.items.push_back(std::move(item));
  } while (eat_punct(','));

  if (eat_kw("FROM")) {
    s.from = parse_table_ref();
    while (true) {
      if (eat_punct(',')) {
        // A comma has the same rank as JOIN here: the list is built strictly left to right, so a,
        // b JOIN c joins c to the pair.
        s.joins.push_back(Join{parse_table_ref(), JoinKind::Cross, std::nullopt});
        continue;
      }
      JoinKind kind;
      if (eat_kw("JOIN")) {
        kind = JoinKind::Inner;
      } else if (peek().is_kw("INNER") && peek(1).is_kw("JOIN")) {
        advance();
        advance();
        kind = JoinKind::Inner;
      } else if (peek().is_kw("CROSS") && peek(1).is_kw("JOIN")) {
        advance();
        advance();
        kind = JoinKind::Cross;
      } else if (peek().is_kw("LEFT") || peek().is_kw("RIGHT") || peek().is_kw("FULL")) {
        kind = peek().is_kw("LEFT")    ? JoinKind::Left
               : peek().is_kw("RIGHT") ? JoinKind::Right
                                       : JoinKind::Full;
        advance();
        eat_kw("OUTER");
        expect_kw("JOIN");
      } else {
        break;
      }
      Join join{parse_table_ref(), kind, std::nullopt};
      if (peek().is_kw("USING")) fail("JOIN ... USING is not supported — write ON a.col = b.col");
      if (eat_kw("ON")) {
        join.on = parse_bin(0);
      } else if (kind != JoinKind::Cross) {
        fail("a " + std::string(join_kind_name(kind)) + " JOIN needs an ON clause");
      }
      s.joins.push_back(std::move(join));
    }
  }

  if (eat_kw("WHERE")) s.where = parse_bin(0);

  if (eat_kw("GROUP")) {
    expect_kw("BY");
    if (peek().is_kw("DISTINCT") || peek().is_kw("ALL"))
      fail("GROUP BY ALL / DISTINCT is not supported — list the keys");
    do {
      if (peek().is_kw("CUBE") || peek().is_kw("GROUPING") || peek().is_kw("ROLLUP"))
        fail("GROUP BY ROLLUP / CUBE / GROUPING SETS is not supported");
      s.group_by.push_back(parse_bin(0));
    } while (eat_punct(','));
  }

  if (eat_kw("HAVING")) {
    // Looks at GROUP BY and the select list only, as the condition has not been read yet: SELECT 1
    // FROM t HAVING count(*) > 1 fails here.
    bool grouped = !s.group_by.empty();
    for (const SelectItem& i : s.items) grouped = grouped || has_aggregate(i.expr);
    if (!grouped) {
      fail(
          "HAVING needs a GROUP BY or an aggregate — it filters groups, not rows; use WHERE to "
          "filter rows");
    }
    s.having = parse_bin(0);
  }
  return s;
}

TableRef Parser::parse_table_ref() {
  TableRef t;
  t.lateral = eat_kw("LATERAL");
  if (eat_punct('(')) {
    if (!peek().is_kw("SELECT")) fail_tok("expected a subquery after '(' in FROM, got ", peek());
    t.subquery = parse_query();
    expect_punct(')');
    t.name = "(subquery)";
    parse_table_alias(t);
    if (!t.alias) fail("a subquery in FROM must have an alias");
    return t;
  }
  if (t.lateral) fail("LATERAL applies to a subquery in FROM; write LATERAL (SELECT ...)");

  Tok first = advance();
  if (!first.is_name()) fail_tok("expected a table name, got ", first);
  std::string name = std::move(first.text);
  std::string last_part = name;
  while (eat_punct('.')) {
    Tok part = advance();
    if (!part.is_name()) fail_tok("expected a name after '.', got ", part);
    name += '.';
    name += part.text;
    last_part = std::move(part.text);
  }

  if (eat_punct('(')) {
    std::vector<Expr> args;
    if (!eat_punct(')')) {
      do {
        args.push_back(parse_bin(0));
      } while (eat_punct(','));
      expect_punct(')');
    }
    // A function is known by its last name part in lower case, so s.Items(1) is called items; a
    // plain table keeps all parts and its spelling.
    t.name = lower(last_part);
    t.args = std::move(args);
    parse_table_alias(t);
    return t;
  }

  t.name = std::move(name);
  // Has to come before the alias, which would take the AS. The second token decides: AS OF starts
  // this clause, AS x is left for parse_table_alias().
  if (peek().is_kw("AS") && peek(1).is_kw("OF")) {
    advance();
    advance();
    expect_kw("SYSTEM");
    expect_kw("TIME");
    Tok n = advance();
    if (!is_count(n, 0)) {
      fail_tok("AS OF SYSTEM TIME takes a KELM sequence number here, not a timestamp (got ", n,
               "). KELM's history is sequence-addressed and never garbage-collected, so a seq is "
               "exact where a wall-clock time would be approximate");
    }
    t.as_of = saturate(n.num);
  }
  // All three words are checked before one is consumed, so that a table alias named valid still
  // works.
  if (peek().is_kw("VALID") && peek(1).is_kw("AS") && peek(2).is_kw("OF")) {
    advance();
    advance();
    advance();
    Tok d = advance();
    if (d.kind != Tok::Kind::Str) {
      fail_tok("VALID AS OF takes a date string here (got ", d,
               "). System time is a sequence and application-time validity is a date — they are "
               "different questions, so they take different arguments");
    }
    t.valid_as_of = std::move(d.text);
  }
  if (peek().is_kw("SEARCH") && peek(1).kind == Tok::Kind::Str) {
    advance();
    t.search = advance().text;
  }
  parse_table_alias(t);
  return t;
}

void Parser::parse_table_alias(TableRef& t) {
  if (eat_kw("AS")) {
    Tok a = advance();
    if (!a.is_name()) fail_tok("expected an alias after AS, got ", a);
    t.alias = std::move(a.text);
  } else if ((peek().kind == Tok::Kind::Word && !is_clause_keyword(peek().upper)) ||
             peek().kind == Tok::Kind::Quoted) {
    t.alias = advance().text;
  } else {
    // Column aliases need a table alias before them; a parenthesis here is left unread.
    return;
  }
  if (eat_punct('(')) {
    do {
      Tok c = advance();
      if (!c.is_name()) fail_tok("expected a column alias, got ", c);
      t.column_aliases.push_back(std::move(c.text));
    } while (eat_punct(','));
    expect_punct(')');
  }
}

// ---------------------------------------------------------------------------
// Expressions.

Expr Parser::parse_bin(uint8_t min) {
  // Precedence climbing: takes operators of power min or more and reads each right side with one
  // more than the operator's power, which groups equal powers to the left. In a - b - c the right
  // side is read with 7 and stops at the second minus, giving (a - b) - c; in a + b * c it also
  // takes the star, giving a + (b * c).
  Level level(*this);
  level.add();
  Expr left = parse_unary();
  while (true) {
    // peek(1) may move the buffer: nothing holds on to peek() across it.
    std::string op;
    size_t len = 1;
    if (peek().kind == Tok::Kind::Op) {
      op = peek().text;
    } else if (peek().is_kw("OR") || peek().is_kw("AND") || peek().is_kw("LIKE") ||
               peek().is_kw("ILIKE")) {
      op = peek().upper;
    } else if (peek().is_kw("NOT") && (peek(1).is_kw("LIKE") || peek(1).is_kw("ILIKE"))) {
      op = "NOT " + peek(1).upper;
      len = 2;
    } else if (peek().is_kw("OPERATOR") && peek(1).is_punct('(')) {
      // OPERATOR([schema.]op): rewinds to the word when it does not complete.
      const size_t start = pos_;
      // Moves the cursor directly, as advance() would move the tokens out of the buffer and leave
      // nothing to rewind to.
      pos_ += 2;
      std::optional<std::string> found;
      while (true) {
        const Tok& u = peek();
        if (u.kind == Tok::Kind::Word || u.is_punct('.')) {
          ++pos_;
          continue;
        }
        if (u.kind == Tok::Kind::Op) {
          found = u.text;
          ++pos_;
        }
        break;
      }
      // Rewinding also covers an operator that binds too weakly for this call. In a * b
      // OPERATOR(pg_catalog.+) c the call for b has min 8, puts the cursor back and returns b; the
      // outer call then reads the form again and takes it with power 6.
      std::optional<uint8_t> power = found ? binding_power(*found) : std::nullopt;
      if (!power || !peek().is_punct(')') || *power < min) {
        pos_ = start;
        return left;
      }
      advance();
      level.add();
      Expr right = parse_bin(static_cast<uint8_t>(*power + 1));
      left = Expr::Binary{std::move(*found), std::move(left), std::move(right)};
      continue;
    } else {
      return left;
    }

    std::optional<uint8_t> power = binding_power(op);
    // The operator is still unread at this point, so a caller with a lower min can take it.
    if (!power || *power < min) return left;
    for (size_t i = 0; i < len; ++i) advance();
    // Each operator wraps left once more, so the tree gets deeper even though the loop itself does
    // not recurse; long chains therefore count towards the depth limit.
    level.add();

    if ((peek().is_kw("ANY") || peek().is_kw("SOME") || peek().is_kw("ALL")) &&
        peek(1).is_punct('(')) {
      // SOME reads as ANY: only ALL sets the flag. It has to be noted before the word is consumed.
      const bool all = peek().is_kw("ALL");
      advance();
      advance();
      Expr right;
      if (peek().is_kw("SELECT")) {
        right = Expr::ArraySubquery{parse_query()};
      } else {
        right = parse_bin(0);
      }
      expect_punct(')');
      left = Expr::Quantified{std::move(op), std::move(left), std::move(right), all};
    } else {
      Expr right = parse_bin(static_cast<uint8_t>(*power + 1));
      left = Expr::Binary{std::move(op), std::move(left), std::move(right)};
    }
  }
}

Expr Parser::parse_unary() {
  Level level(*this);
  while (true) {
    if (eat_kw("NOT")) {
      level.add();
      // With power 3, NOT a = b is NOT (a = b), while NOT a AND b is (NOT a) AND b.
      return Expr::Unary{"NOT", parse_bin(3)};
    }
    if (peek().is_op("-")) {
      advance();
      level.add();
      return Expr::Unary{"-", parse_unary()};
    }
    // A unary plus is dropped: it makes no node and takes no level.
    if (!peek().is_op("+")) break;
    advance();
  }

  Expr e = parse_atom();
  while (true) {
    if (eat_kw("COLLATE")) {
      // The collation is read and dropped.
      Tok name = advance();
      if (!name.is_name()) fail_tok("expected a collation name after COLLATE, got ", name);
      while (eat_punct('.')) {
        Tok part = advance();
        if (!part.is_name()) fail_tok("expected a name after '.', got ", part);
      }
    } else if (peek().is_op("::")) {
      advance();
      std::string type = parse_type_name("expected a type name after ::, got ");
      level.add();
      e = Expr::Cast{std::move(e), std::move(type)};
    } else {
      break;
    }
  }
  return parse_postfix(std::move(e));
}

// Keeps only the last part of a dotted name and appends each pair of brackets: pg_catalog.int4[]
// gives int4[]. The caller supplies the first message because a :: cast and CAST word it
// differently.
std::string Parser::parse_type_name(std::string_view first_message) {
  Tok t = advance();
  if (!t.is_name()) fail_tok(first_message, t);
  std::string name = std::move(t.text);
  while (eat_punct('.')) {
    Tok part = advance();
    if (!part.is_name()) fail_tok("expected a type name after ., got ", part);
    name = std::move(part.text);
  }
  while (eat_punct('[')) {
    expect_punct(']');
    name += "[]";
  }
  return name;
}

Expr Parser::parse_postfix(Expr e) {
  Level level(*this);
  while (true) {
    if (eat_punct('[')) {
      level.add();
      Expr index = parse_bin(0);
      expect_punct(']');
      e = Expr::Subscript{std::move(e), std::move(index)};
      continue;
    }
    const bool not_ = peek().is_kw("NOT");
    // Looks past NOT without taking it, since NOT LIKE has to reach parse_bin() intact. word
    // points into the buffer and must not be read after the cursor moves.
    const Tok& word = peek(not_ ? 1 : 0);
    if (word.is_kw("BETWEEN")) {
      if (not_) advance();
      advance();
      level.add();
      // BETWEEN SYMMETRIC accepts the bounds in either order; a column named
      // symmetric still reads as a bound (x BETWEEN symmetric AND 5).
      const bool symmetric = peek().is_kw("SYMMETRIC") && !peek(1).is_kw("AND");
      if (symmetric) advance();
      // Power 3 lies above AND, so the bound ends at the AND that separates the two: in x BETWEEN
      // 1 + 1 AND 5 it is 1 + 1.
      Expr lo = parse_bin(3);
      expect_kw("AND");
      Expr hi = parse_bin(3);
      // A plain range holds the operand twice and a symmetric one four times, which is one and
      // three more than written: an operand of 10 nodes adds 10 or 30. copied_ runs over the whole
      // statement, because each further BETWEEN in a chain at least doubles the operand.
      copied_ += tree_size(e) * (symmetric ? 3 : 1);
      if (copied_ > kMaxCopiedNodes) {
        fail("statement is too large: BETWEEN repeats its operand, and the copies exceed " +
             std::to_string(kMaxCopiedNodes) + " nodes");
      }
      // Arguments are built one statement at a time: `e` is moved last.
      Expr low = binary(">=", e, lo);
      Expr high = binary("<=", e, hi);
      Expr range = binary("AND", std::move(low), std::move(high));
      // Adds the range with swapped bounds: x BETWEEN SYMMETRIC 5 AND 1 becomes (x >= 5 AND x <=
      // 1) OR (x >= 1 AND x <= 5).
      if (symmetric) {
        Expr low2 = binary(">=", e, std::move(hi));
        Expr high2 = binary("<=", std::move(e), std::move(lo));
        range = binary("OR", std::move(range), binary("AND", std::move(low2), std::move(high2)));
      }
      e = not_ ? Expr(Expr::Unary{"NOT", std::move(range)}) : std::move(range);
      continue;
    }
    if (word.is_kw("IN")) {
      if (not_) advance();
      advance();
      level.add();
      e = parse_in(std::move(e), not_);
      continue;
    }
    if (not_) return e;  // NOT LIKE and friends belong to parse_bin
    if (eat_kw("IS")) {
      const bool negated = eat_kw("NOT");
      level.add();
      if (eat_kw("NULL")) {
        e = Expr::IsNull{std::move(e), negated};
      } else if (eat_kw("TRUE")) {
        e = binary("=", std::move(e), literal(!negated));
      } else if (eat_kw("FALSE")) {
        e = binary("=", std::move(e), literal(negated));
      } else if (eat_kw("DISTINCT")) {
        expect_kw("FROM");
        // Power 5 takes || and arithmetic but leaves a comparison to parse_bin(): a IS DISTINCT
        // FROM b = c compares the result of the test with c.
        Expr right = parse_bin(5);
        e = Expr::Binary{negated ? "IS NOT DISTINCT FROM" : "IS DISTINCT FROM", std::move(e),
                         std::move(right)};
      } else {
        fail_tok("expected NULL, TRUE or FALSE after IS, got ", peek());
      }
      continue;
    }
    return e;
  }
}

Expr Parser::parse_in(Expr e, bool negated) {
  expect_punct('(');
  // IN () is accepted and gives an empty list.
  if (eat_punct(')')) return Expr::InList{std::move(e), {}, negated};
  if (peek().is_kw("SELECT")) {
    Select q = parse_query();
    expect_punct(')');
    return Expr::InSubquery{std::move(e), std::move(q), negated};
  }
  std::vector<Expr> list;
  do {
    list.push_back(parse_bin(0));
  } while (eat_punct(','));
  expect_punct(')');
  return Expr::InList{std::move(e), std::move(list), negated};
}

Expr Parser::parse_atom() {
  if (eat_punct('(')) {
    if (peek().is_kw("SELECT")) {
      Select q = parse_query();
      expect_punct(')');
      return Expr::Subquery{std::move(q)};
    }
    Expr inner = parse_bin(0);
    expect_punct(')');
    return inner;
  }
  // Here and for EXISTS and ARRAY the bracket is checked before the word is taken, so columns with
  // these names still parse.
  if (peek().is_kw("CAST") && peek(1).is_punct('(')) {
    advance();
    advance();
    Expr operand = parse_bin(0);
    expect_kw("AS");
    std::string type = parse_type_name("expected a type name in CAST, got ");
    expect_punct(')');
    return Expr::Cast{std::move(operand), std::move(type)};
  }
  if (eat_kw("CASE")) {
    Expr::Case c;
    if (!peek().is_kw("WHEN")) c.operand = parse_bin(0);
    while (eat_kw("WHEN")) {
      Expr cond = parse_bin(0);
      expect_kw("THEN");
      Expr result = parse_bin(0);
      c.branches.emplace_back(std::move(cond), std::move(result));
    }
    if (c.branches.empty()) fail("CASE needs at least one WHEN branch");
    if (eat_kw("ELSE")) c.else_expr = parse_bin(0);
    expect_kw("END");
    return c;
  }
  if (peek().is_kw("EXISTS") && peek(1).is_punct('(')) {
    advance();
    advance();
    if (!peek().is_kw("SELECT")) fail("EXISTS (...) takes a subquery");
    Select q = parse_query();
    expect_punct(')');
    // NOT EXISTS is read by parse_unary(), which puts its NOT around this node.
    return Expr::Exists{std::move(q), false};
  }
  if (peek().is_kw("ARRAY") && peek(1).is_punct('[')) {
    advance();
    advance();
    Expr::Array a;
    if (!eat_punct(']')) {
      do {
        a.elements.push_back(parse_bin(0));
      } while (eat_punct(','));
      expect_punct(']');
    }
    return a;
  }
  if (peek().is_kw("ARRAY") && peek(1).is_punct('(')) {
    advance();
    advance();
    if (!peek().is_kw("SELECT"))
      fail("ARRAY(...) takes a subquery; for a list of values write ARRAY[...]");
    Select q = parse_query();
    expect_punct(')');
    return Expr::ArraySubquery{std::move(q)};
  }

  Tok t = advance();
  switch (t.kind) {
    case Tok::Kind::Word:
      if (t.upper == "NULL") return literal(nullptr);
      if (t.upper == "TRUE") return literal(true);
      if (t.upper == "FALSE") return literal(false);
      if (!peek().is_punct('(')) {
        for (std::string_view f : kBareFunctions)
          if (t.upper == f) return Expr::Func{lower(t.upper), {}};
      }
      return parse_name_tail(std::move(t.text));
    case Tok::Kind::Quoted:
      return parse_name_tail(std::move(t.text));
    case Tok::Kind::Str:
      return literal(boost::json::string_view(t.text));
    case Tok::Kind::Num:
      return literal(number_literal(t.num));
    case Tok::Kind::Op:
      if (t.text == "*") return Expr::Star{};
      break;
    default:
      break;
  }
  fail_tok("unexpected ", t, " in an expression");
}

Expr Parser::parse_name_tail(std::string first) {
  std::vector<std::string> parts;
  parts.push_back(std::move(first));
  while (peek().is_punct('.')) {
    if (peek(1).is_op("*")) {
      advance();
      advance();
      // Only the part right before the star is kept: s.t.* gives t.
      return Expr::QualifiedStar{std::move(parts.back())};
    }
    advance();
    Tok part = advance();
    if (!part.is_name()) fail_tok("expected a name after '.', got ", part);
    parts.push_back(std::move(part.text));
  }

  if (eat_punct('(')) {
    std::string name = lower(parts.back());
    const bool aggregate = is_aggregate(name);
    // DISTINCT before the arguments and ORDER BY after them are part of the call for aggregates
    // only; for other functions the words are not treated specially here.
    const bool distinct = aggregate && eat_kw("DISTINCT");
    std::vector<Expr> args;
    std::vector<OrderBy> order_by;
    if (!eat_punct(')')) {
      do {
        if (peek().is_op("*")) {
          advance();
          args.push_back(Expr::Star{});
        } else {
          args.push_back(parse_bin(0));
        }
      } while (eat_punct(','));
      if (aggregate && eat_kw("ORDER")) {
        expect_kw("BY");
        order_by = parse_sort_list();
      }
      expect_punct(')');
    }
    if (aggregate)
      return Expr::AggregateCall{std::move(name), std::move(args), distinct, std::move(order_by)};
    return Expr::Func{std::move(name), std::move(args)};
  }

  Expr::Column c;
  c.name = std::move(parts.back());
  // Parts before the last two are dropped: a.b.c gives the column c with qualifier b.
  if (parts.size() > 1) c.qualifier = std::move(parts[parts.size() - 2]);
  return c;
}

}  // namespace kelm::sqlselect

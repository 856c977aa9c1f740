/*
 * Builds a Query by recursive descent over the token list. parse_query reads FROM and the
 * collection, then takes clauses in any order until the tokens run out. WHERE and HAVING go down
 * through parse_pred, parse_and, parse_not and parse_primary, so OR binds loosest and NOT
 * tightest, and a parenthesis leads back to parse_pred. All steps share pos, and nesting is
 * counted in depth_. A failure throws and restores neither, so a parser can't be resumed after an
 * error.
 */
#include "kelmql/parser.h"

#include <fmt/format.h>

#include <cmath>

#include "common/error.h"
#include "common/quote.h"
#include "query/regex.h"

namespace kelm::kelmql {

namespace bj = boost::json;

namespace {

// A default Tok has kind Eof and empty text. Being static, it can be returned by reference for as
// long as the program runs.
const Tok& eof_token() {
  static const Tok t;
  return t;
}

[[noreturn]] void fail(std::string message) {
  throw Error(std::move(message));
}

// Truncation toward zero, saturating: negatives give 0, 2^64 and above the maximum.
uint64_t to_u64_saturating(double d) {
  // Written as !(d > 0) so that NaN also gives 0.
  if (!(d > 0)) return 0;
  // Must come before the cast, because converting a double outside the uint64_t range is
  // undefined. The constant is 2^64; UINT64_MAX itself has no exact double.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

bool is_agg_kw(const Tok& t) {
  return t.is_kw("COUNT") || t.is_kw("SUM") || t.is_kw("AVG") || t.is_kw("MIN") || t.is_kw("MAX");
}

// Combines a repeated WHERE or HAVING with the earlier predicate.
void and_into(std::optional<Pred>& slot, Pred p) {
  // Each predicate stays whole: WHERE a = 1 OR b = 2 WHERE c = 3 means (a = 1 OR b = 2) AND c = 3.
  if (!slot) {
    slot = std::move(p);
    return;
  }
  std::vector<Pred> both;
  both.reserve(2);
  both.push_back(std::move(*slot));
  both.push_back(std::move(p));
  slot = Pred::and_of(std::move(both));
}

}  // namespace

Query parse(std::string_view text) {
  return Parser(lex(text)).parse_query();
}

const Tok& Parser::peek() const {
  return pos < tokens.size() ? tokens[pos] : eof_token();
}

// The reference points into tokens or at the static end token, not at pos, so callers can still
// print it after stepping on. It holds only while tokens is left unchanged.
const Tok& Parser::advance() {
  const Tok& t = peek();
  ++pos;
  return t;
}

void Parser::expect_kw(std::string_view name) {
  const Tok& t = advance();
  if (!t.is_kw(name)) fail(fmt::format("expected keyword {}, got {}", name, t.debug()));
}

// Moves only on a match, so callers can try one keyword after another.
bool Parser::eat_kw(std::string_view name) {
  if (!peek().is_kw(name)) return false;
  ++pos;
  return true;
}

std::string Parser::parse_field(std::string_view label) {
  const Tok& t = advance();
  // Keywords pass as names and keep their written spelling, so ORDER BY count sorts on a field
  // called count.
  if (!t.is_name()) fail(fmt::format("{}: expected field name, got {}", label, t.debug()));
  return t.name();
}

std::pair<AggKind, bool> Parser::parse_agg_kw() {
  const Tok& t = advance();
  if (t.is_kw("COUNT")) return {AggKind::Count, false};
  if (t.is_kw("SUM")) return {AggKind::Sum, true};
  if (t.is_kw("AVG")) return {AggKind::Avg, true};
  if (t.is_kw("MIN")) return {AggKind::Min, true};
  if (t.is_kw("MAX")) return {AggKind::Max, true};
  fail(fmt::format("expected an aggregate (COUNT/SUM/AVG/MIN/MAX), got {}", t.debug()));
}

Query Parser::parse_query() {
  Query q;
  expect_kw("FROM");
  {
    const Tok& t = advance();
    if (!t.is_name()) fail(fmt::format("expected collection name, got {}", t.debug()));
    q.collection = t.name();
  }

  // Repeated clauses differ: WHERE and HAVING are joined with AND, ORDER BY appends its keys, a
  // second aggregate is refused, and for the others the later value replaces the earlier one.
  for (;;) {
    const Tok& t = peek();
    if (t.kind == Tok::Kind::Eof) return q;
    // Anything but a keyword yields the empty text, so a quoted "WHERE" can't start a clause and
    // ends in the error branch.
    const std::string& kw = t.kind == Tok::Kind::Kw ? t.text : eof_token().text;
    if (kw == "AS") {
      ++pos;
      expect_kw("OF");
      const Tok& n = advance();
      if (n.kind != Tok::Kind::Num)
        fail(fmt::format("AS OF expects sequence number, got {}", n.debug()));
      // Fractions are cut and negatives become 0: AS OF 12.7 reads as 12.
      q.as_of = to_u64_saturating(n.num);
    } else if (kw == "VALID") {
      ++pos;
      expect_kw("AS");
      expect_kw("OF");
      const Tok& s = advance();
      if (s.kind != Tok::Kind::Str)
        fail(fmt::format("VALID AS OF expects date string, got {}", s.debug()));
      q.valid_at = s.text;
    } else if (kw == "WHERE") {
      ++pos;
      and_into(q.where, parse_pred());
    } else if (kw == "HAVING") {
      ++pos;
      and_into(q.having, parse_pred());
    } else if (kw == "ORDER") {
      ++pos;
      expect_kw("BY");
      for (;;) {
        OrderKey key;
        key.field = parse_field("ORDER BY");
        if (eat_kw("DESC"))
          key.desc = true;
        else
          eat_kw("ASC");
        q.order_by.push_back(std::move(key));
        if (!peek().is_punct(',')) break;
        ++pos;
      }
    } else if (kw == "LIMIT" || kw == "OFFSET") {
      bool limit = kw == "LIMIT";
      ++pos;
      const Tok& n = advance();
      // The sign is checked here because the conversion would silently turn -5 into 0. A fraction
      // is accepted and cut, so LIMIT 2.9 means 2; a number too large for a double becomes the
      // maximum.
      if (n.kind != Tok::Kind::Num || !(n.num >= 0))
        fail(fmt::format("{} expects a non-negative number, got {}", limit ? "LIMIT" : "OFFSET",
                         n.debug()));
      (limit ? q.limit : q.offset) = to_u64_saturating(n.num);
    } else if (kw == "SEARCH") {
      ++pos;
      const Tok& s = advance();
      if (s.kind != Tok::Kind::Str)
        fail(fmt::format("SEARCH expects quoted string, got {}", s.debug()));
      q.search = s.text;
    } else if (kw == "TRAVERSE") {
      ++pos;
      const Tok& r = advance();
      if (!r.is_name()) fail(fmt::format("TRAVERSE: expected relation name, got {}", r.debug()));
      q.traverse = r.name();
    } else if (kw == "TRACE") {
      ++pos;
      const Tok& e = advance();
      if (!e.is_name()) fail(fmt::format("TRACE: expected edge type, got {}", e.debug()));
      q.trace = e.name();
      if (eat_kw("REVERSE")) q.reverse = true;
    } else if (is_agg_kw(t)) {
      Aggregate agg;
      auto [kind, takes_field] = parse_agg_kw();
      agg.kind = kind;
      if (takes_field) agg.field = parse_field("aggregate");
      if (q.aggregate) fail("only one aggregate per query");
      q.aggregate = std::move(agg);
    } else if (kw == "GROUP") {
      ++pos;
      expect_kw("BY");
      Aggregate agg;
      const Tok& g = advance();
      if (!g.is_name()) fail(fmt::format("GROUP BY: expected field, got {}", g.debug()));
      agg.group_by = g.name();
      // The aggregate must follow the group field directly. COUNT GROUP BY city fails, since COUNT
      // has already filled the single aggregate slot, while GROUP BY city COUNT fills it once.
      if (is_agg_kw(peek())) {
        auto [kind, takes_field] = parse_agg_kw();
        agg.kind = kind;
        if (takes_field) agg.field = parse_field("GROUP BY aggregate");
      }
      if (q.aggregate) fail("only one aggregate per query");
      q.aggregate = std::move(agg);
    } else {
      fail(fmt::format(
          "unexpected {} in query. Expected one of: AS OF, VALID AS OF, WHERE, SEARCH, ORDER BY, "
          "LIMIT, OFFSET, GROUP BY, HAVING, COUNT, SUM, AVG, MIN, MAX, TRACE, TRAVERSE",
          t.debug()));
    }
  }
}

void Parser::enter() {
  // Counts first and then tests, so exactly kMaxQueryNesting levels pass. The caller must lower
  // depth_ again when its level closes.
  if (++depth_ > kMaxQueryNesting) fail("query is nested too deeply: the limit is 256 levels");
}

// A lone term is returned without an Or around it; a OR b OR c becomes one Or with three children.
Pred Parser::parse_pred() {
  Pred first = parse_and();
  if (!peek().is_kw("OR")) return first;
  std::vector<Pred> terms;
  terms.push_back(std::move(first));
  while (eat_kw("OR")) terms.push_back(parse_and());
  return Pred::or_of(std::move(terms));
}

// Gathers its terms before parse_pred sees an OR, so a OR b AND c reads as a OR (b AND c). The AND
// inside BETWEEN never gets here, as parse_primary consumes it.
Pred Parser::parse_and() {
  Pred first = parse_not();
  if (!peek().is_kw("AND")) return first;
  std::vector<Pred> terms;
  terms.push_back(std::move(first));
  while (eat_kw("AND")) terms.push_back(parse_not());
  return Pred::and_of(std::move(terms));
}

Pred Parser::parse_not() {
  // NOT covers just the next primary: NOT a = 1 AND b = 2 negates only a = 1.
  if (!eat_kw("NOT")) return parse_primary();
  // A run of NOTs is counted level by level but parsed without recursion.
  size_t count = 1;
  enter();
  while (eat_kw("NOT")) {
    enter();
    ++count;
  }
  Pred p = parse_primary();
  for (size_t i = 0; i < count; ++i) p = Pred::not_of(std::move(p));
  // Gives back every level the run took, so later siblings start from the same depth.
  depth_ -= static_cast<int>(count);
  return p;
}

Pred Parser::parse_primary() {
  if (peek().is_punct('(')) {
    ++pos;
    enter();
    Pred p = parse_pred();
    // Depth measures nesting, not length: (a = 1) AND (b = 2) never goes beyond one level here.
    --depth_;
    const Tok& close = advance();
    if (!close.is_punct(')')) fail(fmt::format("expected ')', got {}", close.debug()));
    return p;
  }

  std::string field = parse_field("WHERE");
  // IS is tried before NOT so that x IS NOT NULL and x NOT IN (1) can share one flag. x NOT IS
  // NULL ends in the error for a misplaced NOT.
  bool is = eat_kw("IS");
  bool negated = eat_kw("NOT");
  if (is) {
    if (eat_kw("NULL")) return Pred::is_null(std::move(field), negated);
    fail(fmt::format("WHERE: expected NULL after IS{}", negated ? " NOT" : ""));
  }
  if (eat_kw("IN")) {
    const Tok& open = advance();
    if (!open.is_punct('(')) fail(fmt::format("expected '(', got {}", open.debug()));
    if (peek().is_punct(')')) fail("WHERE: IN () needs at least one value");
    std::vector<bj::value> values;
    for (;;) {
      // A value must follow each comma, so IN (1,) fails on the closing parenthesis.
      values.push_back(parse_value());
      if (peek().is_punct(',')) {
        ++pos;
        continue;
      }
      const Tok& close = advance();
      if (!close.is_punct(')')) fail(fmt::format("expected ')', got {}", close.debug()));
      break;
    }
    return Pred::in(std::move(field), std::move(values), negated);
  }
  if (eat_kw("BETWEEN")) {
    bj::value lo = parse_value();
    // Takes this AND as part of BETWEEN; in x BETWEEN 1 AND 5 AND y = 2 only the second AND joins
    // predicates.
    if (!eat_kw("AND")) fail("WHERE: BETWEEN expects AND between its bounds");
    bj::value hi = parse_value();
    return Pred::between(std::move(field), std::move(lo), std::move(hi), negated);
  }
  if (peek().is_kw("LIKE") || peek().is_kw("ILIKE")) {
    bool ci = advance().is_kw("ILIKE");
    const Tok& pat = advance();
    if (pat.kind != Tok::Kind::Str && pat.kind != Tok::Kind::Ident)
      fail(fmt::format("WHERE: LIKE expects a pattern string, got {}", pat.debug()));
    return Pred::like(std::move(field), pat.text, negated, ci);
  }
  if (negated)
    fail(
        "WHERE: NOT must be followed by IN, BETWEEN, LIKE or ILIKE (use `NOT (field = value)` or "
        "`field != value` to negate a comparison)");

  const Tok& op = advance();
  if (op.kind != Tok::Kind::Op) fail(fmt::format("WHERE: expected operator, got {}", op.debug()));
  if (op.text == "~" || op.text == "~*" || op.text == "!~" || op.text == "!~*") {
    const Tok& pat = advance();
    if (pat.kind != Tok::Kind::Str && pat.kind != Tok::Kind::Ident)
      fail(fmt::format("WHERE: {} expects a pattern string, got {}", op.text, pat.debug()));
    // Checked while parsing, so an unsupported pattern stops the query before it has a parsed form
    // to run.
    if (auto refusal = regex_error(pat.text))
      fail(fmt::format(
          "WHERE: {} \u2014 in {}. The supported subset is ^ $ . | ( ) [ ] * + ? and literal text. "
          "Matching the rest approximately would silently include or exclude rows, so it is "
          "refused instead",
          *refusal, quote_debug(pat.text)));
    // The operator's ends carry both flags: "!~*" is negated and ignores case, "~" is neither.
    bool neg = op.text.front() == '!';
    bool ci = op.text.back() == '*';
    return Pred::regex(std::move(field), pat.text, neg, ci);
  }
  // Only =, !=, <, <=, > and >= are left here. A new lexer operator must be handled above or be
  // known to cmp_op_from_text, because the result is dereferenced untested.
  auto cmp = cmp_op_from_text(op.text);
  bj::value v = parse_value();
  return Pred::cmp(std::move(field), *cmp, std::move(v));
}

bj::value Parser::parse_value() {
  const Tok& t = advance();
  switch (t.kind) {
    case Tok::Kind::Str:
    // A bare word counts as a string, so city = Oslo equals city = "Oslo".
    case Tok::Kind::Ident:
      return bj::value(bj::string_view(t.text.data(), t.text.size()));
    case Tok::Kind::Num:
      // JSON has no infinity, so a number too large for a double is compared as null.
      if (std::isinf(t.num)) return nullptr;
      return bj::value(t.num);
    case Tok::Kind::Kw:
      if (t.is_kw("NULL")) return nullptr;
      if (t.is_kw("TRUE")) return true;
      if (t.is_kw("FALSE")) return false;
      // Other keywords are refused as values though they may name fields; name = "limit" needs its
      // quotes.
      break;
    default:
      break;
  }
  fail(fmt::format("expected a value (string, number, TRUE, FALSE or NULL), got {}", t.debug()));
}

}  // namespace kelm::kelmql

/*
 * Turns operator and aggregate kinds into text and back, and builds and tears down predicate
 * trees. Each factory fills in the fields its kind uses and leaves the rest at their defaults. The
 * LIKE and regex factories also compile the pattern once, into a const matcher that copies of the
 * node share. Subtrees are moved into their parent, so a tree owns its nodes, and the destructor
 * takes it apart with a loop.
 */
#include "kelmql/query.h"

#include "kelmql/predicate.h"
#include "query/regex.h"

namespace kelm::kelmql {

std::string_view agg_kind_name(AggKind kind) {
  switch (kind) {
    case AggKind::Count:
      return "count";
    case AggKind::Sum:
      return "sum";
    case AggKind::Avg:
      return "avg";
    case AggKind::Min:
      return "min";
    case AggKind::Max:
      return "max";
  }
  return "count";
}

std::string_view cmp_op_text(CmpOp op) {
  switch (op) {
    case CmpOp::Eq:
      return "=";
    case CmpOp::Ne:
      return "!=";
    case CmpOp::Lt:
      return "<";
    case CmpOp::Le:
      return "<=";
    case CmpOp::Gt:
      return ">";
    case CmpOp::Ge:
      return ">=";
  }
  return "=";
}

// Inverse of cmp_op_text. The match is exact, so "==", "<>" or " =" gives nullopt.
std::optional<CmpOp> cmp_op_from_text(std::string_view text) {
  if (text == "=") return CmpOp::Eq;
  if (text == "!=") return CmpOp::Ne;
  if (text == "<") return CmpOp::Lt;
  if (text == "<=") return CmpOp::Le;
  if (text == ">") return CmpOp::Gt;
  if (text == ">=") return CmpOp::Ge;
  return std::nullopt;
}

Pred Pred::cmp(std::string field, CmpOp op, boost::json::value value) {
  Pred p;
  p.kind = Kind::Cmp;
  p.field = std::move(field);
  p.op = op;
  p.value = std::move(value);
  return p;
}

Pred Pred::in(std::string field, std::vector<boost::json::value> values, bool negated) {
  Pred p;
  p.kind = Kind::In;
  p.field = std::move(field);
  p.values = std::move(values);
  p.negated = negated;
  return p;
}

Pred Pred::between(std::string field, boost::json::value lo, boost::json::value hi, bool negated) {
  Pred p;
  p.kind = Kind::Between;
  p.field = std::move(field);
  p.lo = std::move(lo);
  p.hi = std::move(hi);
  p.negated = negated;
  return p;
}

Pred Pred::like(std::string field, std::string pattern, bool negated, bool case_insensitive) {
  Pred p;
  p.kind = Kind::Like;
  p.field = std::move(field);
  p.pattern = std::move(pattern);
  p.negated = negated;
  p.case_insensitive = case_insensitive;
  // Compiles from p.pattern because the parameter has already been moved from.
  p.like_program =
      std::make_shared<const LikePattern>(LikePattern::compile(p.pattern, case_insensitive));
  p.compiled = true;
  return p;
}

Pred Pred::regex(std::string field, std::string pattern, bool negated, bool case_insensitive) {
  Pred p;
  p.kind = Kind::Regex;
  p.field = std::move(field);
  p.pattern = std::move(pattern);
  p.negated = negated;
  p.case_insensitive = case_insensitive;
  // Declared outside the call because the lower-cased view may point into it and must stay valid
  // through regex_compile.
  std::string buf;
  std::string_view pat =
      case_insensitive ? lower_text(p.pattern, buf) : std::string_view(p.pattern);
  p.regex_program = regex_compile(pat).regex;
  // Set even when regex_program is null, which tells a refused pattern from a matcher that was
  // never built.
  p.compiled = true;
  return p;
}

Pred Pred::is_null(std::string field, bool negated) {
  Pred p;
  p.kind = Kind::IsNull;
  p.field = std::move(field);
  p.negated = negated;
  return p;
}

Pred Pred::and_of(std::vector<Pred> children) {
  Pred p;
  p.kind = Kind::And;
  p.children = std::move(children);
  return p;
}

Pred Pred::or_of(std::vector<Pred> children) {
  Pred p;
  p.kind = Kind::Or;
  p.children = std::move(children);
  return p;
}

Pred Pred::not_of(Pred child) {
  Pred p;
  p.kind = Kind::Not;
  p.children.push_back(std::move(child));
  return p;
}

Pred::~Pred() {
  // Also ends the recursion: nodes destroyed by the loop below have no children and return here.
  if (children.empty()) return;
  // Flatten the subtree onto a work list so that each node is destroyed with
  // no children left, whatever the depth.
  std::vector<Pred> work = std::move(children);
  while (!work.empty()) {
    Pred p = std::move(work.back());
    work.pop_back();
    // For And(a, Not(b)), work starts as [a, Not(b)]; popping Not(b) pushes b, leaving [a, b].
    for (Pred& c : p.children) work.push_back(std::move(c));
    p.children.clear();
  }
}

}  // namespace kelm::kelmql

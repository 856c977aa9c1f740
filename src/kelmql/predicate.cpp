#include "kelmql/predicate.h"

#include "common/json.h"
#include "common/unicode.h"
#include "engine/sorted.h"
#include "kelmql/regex.h"

namespace kelm::kelmql {

namespace bj = boost::json;

namespace {

// Whole-text wildcard match with one remembered '%': on a mismatch the last
// '%' absorbs one more character and matching resumes after it. Positions in
// the text are byte offsets at code-point boundaries.
bool like_cps(std::string_view t, const std::u32string& p) {
  const size_t n = t.size(), m = p.size();
  size_t i = 0, j = 0, star = 0, mark = 0;
  bool have_star = false;
  while (i < n) {
    if (j < m && p[j] == U'%') {
      have_star = true;
      star = j;
      mark = i;
      ++j;
      continue;
    }
    size_t ni = i;
    char32_t c = unicode::next_code_point_fast(t, ni);
    if (j < m && (p[j] == U'_' || p[j] == c)) {
      i = ni;
      ++j;
      continue;
    }
    if (!have_star) return false;
    j = star + 1;
    unicode::next_code_point_fast(t, mark);
    i = mark;
  }
  while (j < m && p[j] == U'%') ++j;
  return j == m;
}

}  // namespace

LikePattern LikePattern::compile(std::string_view pattern, bool case_insensitive) {
  LikePattern lp;
  lp.case_insensitive = case_insensitive;
  std::string buf;
  lp.cps = unicode::to_code_points(case_insensitive ? lower_text(pattern, buf) : pattern);
  return lp;
}

bool LikePattern::matches(std::string_view text) const {
  if (!case_insensitive) return like_cps(text, cps);
  std::string buf;
  return like_cps(lower_text(text, buf), cps);
}

bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive) {
  return LikePattern::compile(pattern, case_insensitive).matches(text);
}

bool cmp_op(const bj::value& left, CmpOp op, const bj::value& right) {
  switch (op) {
    case CmpOp::Eq:
      return sorted::values_equal(left, right);
    case CmpOp::Ne:
      return !sorted::values_equal(left, right);
    default:
      break;
  }
  if (left.is_null()) return false;
  int c = sorted::compare_values(left, right);
  switch (op) {
    case CmpOp::Lt:
      return c < 0;
    case CmpOp::Le:
      return c <= 0;
    case CmpOp::Gt:
      return c > 0;
    case CmpOp::Ge:
      return c >= 0;
    default:
      return false;
  }
}

bool cmp_op(const bj::value& left, std::string_view op, const bj::value& right) {
  auto o = cmp_op_from_text(op);
  return o && cmp_op(left, *o, right);
}

const bj::value* row_field(const bj::value& row, std::string_view name) {
  const bj::object* obj = row.if_object();
  if (!obj) return nullptr;
  return obj->if_contains(name);
}

bool eval_pred_on_row(const bj::value& row, const Pred& pred) {
  auto lookup = [&row](std::string_view name) { return row_field(row, name); };
  return eval_pred_with(lookup, pred);
}

namespace {

// The text a pattern test sees: a string as itself, anything else as its
// compact JSON.
std::string_view pattern_subject(const bj::value& v, std::string& buf) {
  if (const bj::string* s = v.if_string()) return std::string_view(s->data(), s->size());
  buf = json::to_string(v);
  return buf;
}

bool pattern_test(const Pred& p, std::string_view text) {
  if (p.kind == Pred::Kind::Like) {
    if (p.like_program) return p.like_program->matches(text);
    return like_match(text, p.pattern, p.case_insensitive);
  }
  if (!p.compiled) return regex_match(text, p.pattern, p.case_insensitive);
  if (!p.regex_program) return false;  // refused once lower-cased
  if (!p.case_insensitive) return p.regex_program->search(text);
  std::string buf;
  return p.regex_program->search(lower_text(text, buf));
}

}  // namespace

bool eval_pred_with(const FieldLookup& lookup, const Pred& pred) {
  const Pred* p = &pred;
  bool parity = false;
  while (p->kind == Pred::Kind::Not) {
    if (p->children.empty()) return parity;  // a malformed NOT with nothing under it
    p = &p->children.front();
    parity = !parity;
  }

  bool t = false;
  switch (p->kind) {
    case Pred::Kind::And:
      t = true;
      for (const Pred& c : p->children)
        if (!eval_pred_with(lookup, c)) {
          t = false;
          break;
        }
      break;
    case Pred::Kind::Or:
      for (const Pred& c : p->children)
        if (eval_pred_with(lookup, c)) {
          t = true;
          break;
        }
      break;
    default: {
      const bj::value* found = lookup(p->field);
      const bj::value& v = found ? *found : json::null_value();
      switch (p->kind) {
        case Pred::Kind::Cmp:
          t = cmp_op(v, p->op, p->value);
          break;
        case Pred::Kind::In:
          for (const bj::value& w : p->values)
            if (sorted::values_equal(v, w)) {
              t = true;
              break;
            }
          t = t != p->negated;
          break;
        case Pred::Kind::Between:
          t = cmp_op(v, CmpOp::Ge, p->lo) && cmp_op(v, CmpOp::Le, p->hi);
          t = t != p->negated;
          break;
        case Pred::Kind::Like:
        case Pred::Kind::Regex:
          // A null field fails the test whatever its own NOT says.
          if (v.is_null()) {
            t = false;
          } else {
            std::string buf;
            t = pattern_test(*p, pattern_subject(v, buf)) != p->negated;
          }
          break;
        case Pred::Kind::IsNull:
          t = v.is_null() != p->negated;
          break;
        default:
          break;
      }
    }
  }
  return t != parity;
}

}  // namespace kelm::kelmql

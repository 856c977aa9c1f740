/*
 * Decides whether one row satisfies a predicate tree. eval_pred_with recurses through AND and OR
 * and settles each leaf with a comparison, a list or null test, or a pattern test. It reads fields
 * only through the lookup it is given, so the same logic can serve rows of other shapes;
 * eval_pred_on_row supplies one for JSON objects. A missing field counts as null, and every test
 * gives plain true or false, with no third "unknown" result as in SQL.
 */
#include "kelmql/predicate.h"

#include "common/json.h"
#include "common/unicode.h"
#include "engine/sorted.h"
#include "query/regex.h"

namespace kelm::kelmql {

namespace bj = boost::json;

bool cmp_op(const bj::value& left, CmpOp op, const bj::value& right) {
  switch (op) {
    // Equality is settled before the null check below, so a null left side can still be compared
    // with null.
    case CmpOp::Eq:
      return sorted::values_equal(left, right);
    case CmpOp::Ne:
      return !sorted::values_equal(left, right);
    default:
      break;
  }
  // A null or missing field fails all four orderings, so x < 5 does not pick up rows without x.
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
  // Operator text that isn't recognised gives false, not an error.
  return o && cmp_op(left, *o, right);
}

const bj::value* row_field(const bj::value& row, std::string_view name) {
  const bj::object* obj = row.if_object();
  if (!obj) return nullptr;
  // The pointer leads into the row and is valid only while the row is unchanged.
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
  // The returned view points into v or buf, so both must outlive its use.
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
  // Only the text is lower-cased here; the program must already have been built from a lower-cased
  // pattern.
  return p.regex_program->search(lower_text(text, buf));
}

}  // namespace

bool eval_pred_with(const FieldLookup& lookup, const Pred& pred) {
  const Pred* p = &pred;
  bool parity = false;
  // A run of NOTs is folded into one flag without recursion: three NOTs over a leaf invert it
  // once.
  while (p->kind == Pred::Kind::Not) {
    if (p->children.empty()) return parity;  // a malformed NOT with nothing under it
    p = &p->children.front();
    parity = !parity;
  }

  bool t = false;
  switch (p->kind) {
    case Pred::Kind::And:
      // An AND without children is true and an OR without children is false; both stop at the
      // first child that decides.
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
          // Both bounds are included. A null field fails the first comparison, so BETWEEN is false
          // for it and NOT BETWEEN is true.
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
  // An outer NOT also inverts the null result of a pattern test: for a null name, name NOT LIKE
  // "a%" is false but NOT (name LIKE "a%") is true.
  return t != parity;
}

}  // namespace kelm::kelmql

// Whether one row satisfies a KELMQL predicate: the one definition of
// comparison, IN, BETWEEN, LIKE, regular-expression tests and null handling
// for WHERE over stored nodes and HAVING over aggregate rows. Rows are reached
// only through a field lookup. The SQL evaluator has its own three-valued
// comparisons; what both languages share (value order, LIKE, the regex
// subset) lives in src/query.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelmql/query.h"
#include "query/like.h"

namespace kelm::kelmql {

// A field lookup: field name to the field's value, or nullptr for a field that
// does not exist (evaluated as null). The pointer need only stay valid until
// the next call. Wraps, without copying it, any callable that returns either
// `const boost::json::value*` or a `boost::json::value` by value (kept in a
// scratch value here); the callable must outlive the lookup.
class FieldLookup {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FieldLookup>>>
  FieldLookup(F&& f)  // NOLINT: implicit on purpose, so lambdas can be passed directly
      : obj_(static_cast<const void*>(&f)) {
    using R = std::invoke_result_t<const std::decay_t<F>&, std::string_view>;
    if constexpr (std::is_convertible_v<R, const boost::json::value*>) {
      call_ = [](const void* o, std::string_view name,
                 boost::json::value&) -> const boost::json::value* {
        return (*static_cast<const std::decay_t<F>*>(o))(name);
      };
    } else {
      call_ = [](const void* o, std::string_view name,
                 boost::json::value& scratch) -> const boost::json::value* {
        scratch = (*static_cast<const std::decay_t<F>*>(o))(name);
        return &scratch;
      };
    }
  }
  FieldLookup(const FieldLookup&) = delete;
  FieldLookup& operator=(const FieldLookup&) = delete;

  const boost::json::value* operator()(std::string_view name) const {
    return call_(obj_, name, scratch_);
  }

 private:
  const void* obj_;
  const boost::json::value* (*call_)(const void*, std::string_view, boost::json::value&);
  mutable boost::json::value scratch_;
};

// Evaluates pred on one row. Pure; the lookup may be called more than once
// for one field. Recursion follows the tree's And/Or depth, which the parser
// bounds.
bool eval_pred_with(const FieldLookup& lookup, const Pred& pred);

// The row lookup: the value under `name` when row is an object holding it.
const boost::json::value* row_field(const boost::json::value& row, std::string_view name);
// eval_pred_with over the row lookup.
bool eval_pred_on_row(const boost::json::value& row, const Pred& pred);

// One comparison. "=" and "!=" are structural equality (5 is not "5"; -0 equals
// 0); "<", "<=", ">", ">=" use the value order and are false for a null left
// side; an unknown operator text is false.
bool cmp_op(const boost::json::value& left, CmpOp op, const boost::json::value& right);
bool cmp_op(const boost::json::value& left, std::string_view op, const boost::json::value& right);

using ::kelm::query::like_match;

}  // namespace kelm::kelmql

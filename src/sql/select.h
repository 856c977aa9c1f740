// The SELECT executor: runs one parsed statement to the end over relations
// that the caller supplies, and reports what it ran as a plan. It checks the
// FROM bindings, sets the row budget, pushes single-relation WHERE conjuncts
// down, streams the FROM item, runs the joins in written order, applies
// WHERE, projects or groups, and leaves ORDER BY, OFFSET and LIMIT to
// finish(). Subqueries re-enter it with the row that contains them.
//
// Every call owns its state; calls on different threads share nothing but
// what the resolver shares itself.
#pragma once

#include "sql/ast.h"
#include "sql/eval.h"
#include "sql/finish.h"
#include "sql/plan.h"
#include "sql/relation.h"

namespace kelm::sqlselect {

// Runs the statement. `outer` is the row of the enclosing statement for a
// subquery, null at the top. Throws kelm::Error with the statement's message.
SelectOutput execute_inner(const Select& select, RelationResolver* resolver, const Bound* outer);

// Runs subqueries for the evaluator over a resolver.
class ResolverRunner final : public SubqueryRunner {
 public:
  explicit ResolverRunner(RelationResolver* resolver) : resolver_(resolver) {}
  SubqueryResult run_subquery(const Select& query, const Bound* enclosing) const override;

 private:
  RelationResolver* resolver_;
};

// For tests: while alive, the executor on this thread applies no pushed-down
// conjunct while reading (WHERE still runs after the joins).
class DisablePushdown {
 public:
  DisablePushdown();
  ~DisablePushdown();
  DisablePushdown(const DisablePushdown&) = delete;
  DisablePushdown& operator=(const DisablePushdown&) = delete;

 private:
  bool saved_;
};

}  // namespace kelm::sqlselect

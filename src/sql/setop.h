// UNION, INTERSECT and EXCEPT chains: every SELECT of the chain runs on its
// own, the arms are combined by position left to right, and the statement's
// ORDER BY, OFFSET and LIMIT apply to the combined rows.
#pragma once

#include "sql/ast.h"
#include "sql/finish.h"
#include "sql/relation.h"

namespace kelm::sqlselect {

// The statement's own SELECT: its first body without the arms and without
// the chain's ORDER BY, OFFSET and LIMIT.
Select first_select(const Select& select);

// Runs the arms through the context's runner, combines them with `first`
// (the result of first_select) left to right, and applies the statement's
// ORDER BY, OFFSET and LIMIT.
SelectOutput execute_set_operation(const Select& select, SelectOutput first,
                                   const EvalContext& ctx);

}  // namespace kelm::sqlselect

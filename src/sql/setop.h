// UNION, INTERSECT and EXCEPT chains: every SELECT of the chain runs on its
// own, the arms are combined by position left to right, and the statement's
// ORDER BY, OFFSET and LIMIT apply to the combined rows.
#pragma once

#include "sql/select.h"

namespace kelm::sqlselect {

SelectOutput execute_set_operation(const Select& select, RelationResolver* resolver,
                                   const Bound* outer);

}  // namespace kelm::sqlselect

// The compact printed form of the syntax tree, for tests and tools, e.g.
// SELECT (a + (b IS NULL)) AS x FROM t AS u WHERE (t.c IN (1, 'x'))
#pragma once

#include <string>

#include "sql/ast.h"

namespace kelm::sqlselect {

std::string to_string(const Expr& e);
std::string to_string(const Select& s);

}  // namespace kelm::sqlselect

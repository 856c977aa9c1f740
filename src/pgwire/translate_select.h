// The SELECT path of the translation: one SELECT over one collection becomes
// a query-language text with its output columns, or a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pgwire/translate.h"

namespace kelm::pgwire {

// `s` is the normalised statement, `u` its upper-cased copy (for the
// containment refusals only; keywords are searched in `s`). A count over a
// subquery is flattened once when `flatten` is set. Throws Refused.
Stmt translate_select(std::string_view s, std::string_view u, bool flatten = true);

// A select-list item's expression and its output alias (`x AS y`, `x y`).
std::pair<std::string_view, std::optional<std::string>> split_output_alias(std::string_view item);

// `SELECT count(*) FROM (SELECT ... FROM t WHERE ...) s` as a flat count over
// t, when both counts are the same number; nothing otherwise.
std::optional<std::string> flatten_count_of_subquery(std::string_view select_list,
                                                     std::string_view from_text);

}  // namespace kelm::pgwire

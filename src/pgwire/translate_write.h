// Translation of INSERT, UPDATE and DELETE into write plans: the documents of
// an INSERT, the assignments of an UPDATE, the query text that selects what
// an UPDATE or DELETE touches, and RETURNING.
#pragma once

#include <string_view>
#include <utility>

#include "common/json.h"
#include "pgwire/translate.h"

namespace kelm::pgwire {

// Each takes the normalised statement and throws Refused.
Stmt translate_insert(std::string_view s);
Stmt translate_update(std::string_view s);
Stmt translate_delete(std::string_view s);

// The text in front of RETURNING and the RETURNING columns.
std::pair<std::string_view, Returning> split_returning(std::string_view text);

// One SQL value: NULL, TRUE, FALSE, exactly one string literal, an integer or
// a float (a non-finite float is null). Anything else is refused: an
// expression is never stored as text.
json::value sql_value(std::string_view text);

// Takes the reserved keys (_id or id, _caused_by, _valid_from, _valid_to) out
// of an INSERT row's object. Each removal moves the object's last key into
// the removed key's place.
InsertRow take_reserved(json::object obj);

}  // namespace kelm::pgwire

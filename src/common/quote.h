// The quoted debug form of a text used in messages ("{:?}"): between double
// quotes; \" and \\ escaped; \t \r \n \0; \u{hex} for any other character that
// is not printable or that extends the character before it (Grapheme_Extend).
#pragma once

#include <string>
#include <string_view>

namespace kelm {

std::string quote_debug(std::string_view text);
void append_quote_debug(std::string& out, std::string_view text);

}  // namespace kelm

// The quoted debug form of a text used in messages ("{:?}"): between double
// quotes; \" and \\ escaped; \t \r \n \0; \u{hex} for any other character that
// is not printable or that extends the character before it (Grapheme_Extend).
// Also the SQL string literal of a text.
#pragma once

#include <string>
#include <string_view>

namespace kelm {

std::string quote_debug(std::string_view text);
void append_quote_debug(std::string& out, std::string_view text);

// One character in the same form between single quotes ('(', '\'', '\n').
void append_char_debug(std::string& out, char32_t cp);

// The debug layout of a float in token texts (Num(5.0)): shortest round-trip
// digits, ".0" added to a whole number, exponent form ("1e16", "1.5e-5") from
// 1e16 up and below 1e-4; "inf", "-inf", "NaN".
std::string float_debug(double d);

// The SQL string literal of a text: between single quotes, each single quote
// doubled, every other byte as it is.
std::string quote_literal(std::string_view text);
void append_quote_literal(std::string& out, std::string_view text);

}  // namespace kelm

// Byte-exact checks of answers that carry hashes: a shape is the expected
// text with "@H" wherever 64 lowercase hexadecimal digits stand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelm::test {

// Whether `text` is `shape` with each "@H" replaced by 64 lowercase hex
// digits; those digits are appended to `hashes` in order when given.
bool matches_shape(std::string_view text, std::string_view shape,
                   std::vector<std::string>* hashes = nullptr);

}  // namespace kelm::test

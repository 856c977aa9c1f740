// Unsigned decimal numbers as the command line, URLs and query strings give
// them: an optional "+", then one or more ASCII digits, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelm::server {

// nullopt on any other character, an empty text or overflow.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace kelm::server

// Collection-name rules. A collection name becomes a directory name on disk,
// so every client-supplied name passes validate_name before it reaches a path,
// and refuse_reserved keeps clients out of the engine's own `_kelm` collections.
#pragma once

#include <string_view>

namespace kelm::names {

inline constexpr std::string_view kReservedPrefix = "_kelm";

// Throws kelm::Error (message only, no context) when `name` is not safe as one
// directory name; allocates nothing on success.
void validate_name(std::string_view name);

// The same test without an error, for read paths that answer "nothing" to a
// refused name instead of failing.
bool is_valid_name(std::string_view name) noexcept;

// Throws kelm::Error for `_kelm` and every name starting with `_kelm.`.
void refuse_reserved(std::string_view name);

}  // namespace kelm::names

// Links: typed edges between documents (not versions), kept as ordinary
// documents of the collection `__links__`. Each end is written "coll:id" and
// resolves to the end's current version when the link is followed. The
// operations are members of Db (links.cpp); this header holds the format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelm::db {

inline constexpr std::string_view kLinks = "__links__";

// A link end "coll:id" split at its first colon (the id may hold more
// colons; either part may be empty); nothing when there is no colon.
std::optional<std::pair<std::string_view, std::string_view>> split_link_end(std::string_view end);

// The link document's id: "frm|rel|to", unescaped.
std::string link_id(std::string_view frm, std::string_view rel, std::string_view to);

}  // namespace kelm::db

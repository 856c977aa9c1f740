// SQL LIKE matching over code points, shared by both query languages: '%'
// stands for any run of characters, '_' for exactly one, no escape character.
#pragma once

#include <string>
#include <string_view>

namespace kelm::query {

// A LIKE pattern split into code points once, lower-cased for ILIKE.
struct LikePattern {
  std::u32string cps;
  bool case_insensitive = false;

  static LikePattern compile(std::string_view pattern, bool case_insensitive);
  // Whole-text match of text (not yet lower-cased).
  bool matches(std::string_view text) const;
};

// SQL LIKE over code points: '%' any run (none included), '_' exactly one
// character, everything else itself; no escape character. With
// case_insensitive both sides are lower-cased (full Unicode mapping) first.
bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive);

}  // namespace kelm::query

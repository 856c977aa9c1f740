#include "query/like.h"

#include "common/unicode.h"
#include "query/regex.h"

namespace kelm::query {

namespace {

// Whole-text wildcard match with one remembered '%': on a mismatch the last
// '%' absorbs one more character and matching resumes after it. Positions in
// the text are byte offsets at code-point boundaries.
bool like_cps(std::string_view t, const std::u32string& p) {
  const size_t n = t.size(), m = p.size();
  size_t i = 0, j = 0, star = 0, mark = 0;
  bool have_star = false;
  while (i < n) {
    if (j < m && p[j] == U'%') {
      have_star = true;
      star = j;
      mark = i;
      ++j;
      continue;
    }
    size_t ni = i;
    char32_t c = unicode::next_code_point_fast(t, ni);
    if (j < m && (p[j] == U'_' || p[j] == c)) {
      i = ni;
      ++j;
      continue;
    }
    if (!have_star) return false;
    j = star + 1;
    unicode::next_code_point_fast(t, mark);
    i = mark;
  }
  while (j < m && p[j] == U'%') ++j;
  return j == m;
}

}  // namespace

LikePattern LikePattern::compile(std::string_view pattern, bool case_insensitive) {
  LikePattern lp;
  lp.case_insensitive = case_insensitive;
  std::string buf;
  lp.cps = unicode::to_code_points(case_insensitive ? lower_text(pattern, buf) : pattern);
  return lp;
}

bool LikePattern::matches(std::string_view text) const {
  if (!case_insensitive) return like_cps(text, cps);
  std::string buf;
  return like_cps(lower_text(text, buf), cps);
}

bool like_match(std::string_view text, std::string_view pattern, bool case_insensitive) {
  return LikePattern::compile(pattern, case_insensitive).matches(text);
}

}  // namespace kelm::query

/*
 * Pins down what the regex engine accepts, what it matches and the exact wording of its refusals,
 * first with fixed tables and then with random patterns. The fixed tests go through regex_match,
 * which takes the text first, the pattern second and the case-insensitive flag last, or through
 * regex_error and regex_compile. For the random part, a seeded generator builds each pattern twice
 * in step, as a string and as a syntax tree. The string goes to regex_compile and the tree to a
 * small backtracking matcher, and both must give the same answer on short random texts.
 */
#include "query/regex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using kelm::query::regex_compile;
using kelm::query::regex_error;
using kelm::query::regex_match;

// Matching is a search, so "abc" is found inside "xabcx" unless anchors forbid it. An anchor binds
// only its own alternative: (^a|b)c finds "bc" in "xbc" but rejects "xac", where the a sits at
// offset 1. Inside brackets, a ] placed first (also after ^) and a - at either end stand for
// themselves.
TEST(Regex, Matches) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  } cases[] = {
      {"abc", "xabcx", true},
      {"abc", "abx", false},
      {"^abc$", "abc", true},
      {"^abc$", "abcd", false},
      {"^abc$", "xabc", false},
      {"a|b", "xbx", true},
      {"a|b", "xyz", false},
      {"", "", true},
      {"", "anything", true},
      {"^$", "", true},
      {"^$", "x", false},
      {"$", "xyz", true},
      {"x$", "abx", true},
      {"x$", "xab", false},
      {"(ab)+", "abab", true},
      {"^(ab)+$", "aba", false},
      {"(a*)*", "aaab", true},
      {"(a|)*", "aaab", true},
      {"^(a*)*b$", "aaab", true},
      {"^(a|)+$", "", true},
      {"colou?r", "color", true},
      {"colou?r", "colour", true},
      {"colou?r", "colouur", false},
      {"^a.c$", "a\nc", true},  // . matches line breaks
      {"^.$", "\u00e9", true},  // one code point, two bytes
      {"^..$", "\u00e9", false},
      {"^[a-c]$", "b", true},
      {"[^a-c]", "d", true},
      {"^[^a-c]$", "b", false},
      {"[]a]", "]", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[\\d]", "d", true},
      {"[\\d]", "1", false},
      {"[\\]]", "]", true},
      {"[^]]", "]", false},
      {"^[\u00e0-\u00ff]+$", "\u00e9\u00e8", true},
      {"\\.", ".", true},
      {"\\.", "a", false},
      {"\\n", "n", true},  // an escaped letter is the letter itself
      {"a\\*", "a*", true},
      {"]", "]", true},
      {"^(a|b)(c|d)$", "bd", true},
      {"^(a|b)(c|d)$", "be", false},
      {"h.*o", "hello", true},
      {"^x*$", "xxxxxxxx", true},
      {"(^a|b)c", "xbc", true},
      {"(^a|b)c", "xac", false},
      {"a(b|c)*d", "abcbcbd", true},
      {"a(b|c)*d", "abcbcbe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(regex_match(c.text, c.pattern, false), c.want) << c.pattern << " ~ " << c.text;
}

TEST(Regex, CaseInsensitive) {
  EXPECT_TRUE(regex_match("ABC", "abc", true));
  EXPECT_FALSE(regex_match("ABC", "abc", false));
  // Folding must reach beyond ASCII: U+00C4 and U+00E4 are the two cases of one letter, each two
  // bytes long in UTF-8.
  EXPECT_TRUE(regex_match("\u00c4B", "\u00e4b", true));
  EXPECT_TRUE(regex_match("x", "X", true));
  // Lower-casing can turn an accepted pattern into a refused one: [Z-a] becomes [z-a].
  EXPECT_FALSE(regex_error("[Z-a]").has_value());
  // The underscore (0x5F) lies between Z (0x5A) and a (0x61), so the range holds it until folding
  // reverses the range.
  EXPECT_TRUE(regex_match("_", "[Z-a]", false));
  EXPECT_FALSE(regex_match("_", "[Z-a]", true));
}

// The wording is compared in full, so changing a message in the engine means changing it here too.
// For a refused pattern, regex_error gives the message, regex_compile's result tests false and
// regex_match answers false rather than throwing.
TEST(Regex, Refusals) {
  struct Case {
    std::string_view pattern, error;
  } cases[] = {
      {"a**", "regex has a '*' with nothing to repeat"},
      {"+a", "regex has a '+' with nothing to repeat"},
      {"a|?", "regex has a '?' with nothing to repeat"},
      {"(*)", "regex has a '*' with nothing to repeat"},
      {"^*", "regex repeats an anchor, which is meaningless"},
      {"a$?", "regex repeats an anchor, which is meaningless"},
      {"a{2}", "regex uses '{' (an interval like a{2,3}), which this engine does not implement"},
      {"a}", "regex uses '}' (an interval like a{2,3}), which this engine does not implement"},
      {"a)", "regex has an unmatched ')'"},
      {"(a", "regex has an unmatched '('"},
      {"((a)", "regex has an unmatched '('"},
      {"[a", "regex has an unmatched '['"},
      {"[", "regex has an unmatched '['"},
      {"[]", "regex has an unmatched '['"},
      {"[^", "regex has an unmatched '['"},
      {"a\\", "regex ends inside an escape"},
      {"[a\\", "regex ends inside an escape"},
      {"[z-a]", "regex range z-a is reversed"},
      {"\\1", "regex uses a back-reference like \\1, which this engine does not implement"},
      {"\\0", "regex uses a back-reference like \\1, which this engine does not implement"},
      {"\\w+",
       "regex uses the shorthand class \\w, which this engine does not implement \u2014 write the "
       "[..] class out"},
      {"\\B",
       "regex uses the shorthand class \\B, which this engine does not implement \u2014 write the "
       "[..] class out"},
      {"[[:alpha:]]",
       "regex uses a POSIX character class like [[:alpha:]], which this engine does not implement"},
      {"[a[:digit:]]",
       "regex uses a POSIX character class like [[:alpha:]], which this engine does not implement"},
  };
  for (const auto& c : cases) {
    auto err = regex_error(c.pattern);
    ASSERT_TRUE(err.has_value()) << c.pattern;
    EXPECT_EQ(*err, c.error) << c.pattern;
    EXPECT_FALSE(regex_compile(c.pattern));
    // The text contains a{2} literally, so an engine that quietly read the braces as plain
    // characters would match and fail here.
    EXPECT_FALSE(regex_match("aa{2}))", c.pattern, false)) << c.pattern;
  }
}

// The limit is inclusive: 256 open groups compile and match, 257 do not. The million parentheses
// further down are never closed, yet the depth error is the one expected, so depth has to be
// checked while the groups are being opened, not once the whole pattern is read.
TEST(Regex, NestingLimit) {
  std::string ok = std::string(256, '(') + "a" + std::string(256, ')');
  EXPECT_FALSE(regex_error(ok).has_value());
  EXPECT_TRUE(regex_match("xa", ok, false));
  std::string deep = std::string(257, '(') + "a" + std::string(257, ')');
  EXPECT_EQ(regex_error(deep), "regex is nested too deeply: the limit is 256 levels");
  // Far beyond the limit: refused, not a stack overflow.
  EXPECT_EQ(regex_error(std::string(1000000, '(')),
            "regex is nested too deeply: the limit is 256 levels");
}

// Inputs that would take exponential time or unbounded recursion in a
// backtracking matcher; here each is one linear pass.
TEST(Regex, AdversarialInputsStayLinear) {
  std::string as(40, 'a');
  // Each of the 40 letters can be taken by either branch, so plain backtracking would try about
  // 2^40 paths before giving up on the missing c.
  EXPECT_FALSE(regex_match(as, "(a|a)*c", false));
  // Nothing can follow the end of the text, so the b after $ makes this pattern impossible to
  // match, however the letters are shared out among the loops.
  EXPECT_FALSE(regex_match(as, "^(a*)*$b", false));
  EXPECT_FALSE(regex_match(as + "!", "^(a|aa)+$", false));
  // With 2^20 characters, a matcher that recursed once per character would risk running out of
  // stack.
  std::string big(1 << 20, 'x');
  EXPECT_TRUE(regex_match(big + "y", "x*y", false));
  EXPECT_FALSE(regex_match(big, "(x|xx)*y", false));
  EXPECT_TRUE(regex_match(big, "^(x)*$", false));
  // A long pattern against a long text.
  std::string pat;
  // Five hundred optional items give a backtracking matcher a choice at every step, and $ forces
  // the match to finish at the end of the 1000 characters.
  for (int i = 0; i < 500; ++i) pat += "x?";
  EXPECT_TRUE(regex_match(std::string(1000, 'x'), pat + "$", false));
}

// One compiled program serves several searches, so a search must leave nothing behind that alters
// the next. "1." fails because the optional group needs a digit after the dot, and $ then rejects
// the leftover dot.
TEST(Regex, CompiledProgramIsReusable) {
  auto c = regex_compile("^[0-9]+(\\.[0-9]+)?$");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c.regex->search("12.5"));
  EXPECT_TRUE(c.regex->search("7"));
  EXPECT_FALSE(c.regex->search("1."));
  EXPECT_FALSE(c.regex->search("x1"));
}

// Differential check against a direct backtracking reading of the matching
// rules (greedy repetition that refuses empty iterations, search from every
// start), on random small patterns and texts.
namespace {

// Syntax tree that the reference matcher walks. The field c counts only for Char; Class always
// means [ab] and NegClass always [^a], so neither stores its members. In alts, each inner vector
// is one alternative, and the char beside each node is its quantifier, 0 for none.
struct RNode {
  enum Kind { Char, Any, Class, NegClass, Start, End, Group } kind;
  char c = 0;
  std::vector<std::vector<std::pair<RNode, char>>> alts;  // Group: items with their quantifier
};
using RAlts = std::vector<std::vector<std::pair<RNode, char>>>;

// Linear congruential generator whose 64-bit state wraps on overflow. The same seed gives the same
// patterns and texts on each run, so a failure can be repeated. The low bits of such a generator
// have short periods, so next drops 33 of them before reducing to 0..n-1; n must be positive.
struct Gen {
  uint64_t state;
  int next(int n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((state >> 33) % static_cast<uint64_t>(n));
  }

  // Appends the pattern's text to out while building the matching tree. Each branch must write
  // exactly what its node means, or the two matchers would be judging different patterns.
  RAlts alts(int depth, std::string& out) {
    RAlts as;
    int n = 1 + next(depth > 0 ? 2 : 3);
    for (int k = 0; k < n; ++k) {
      if (k) out += '|';
      std::vector<std::pair<RNode, char>> items;
      // Zero items is allowed, so empty alternatives such as "a|" and empty groups are covered as
      // well.
      int m = next(4);
      for (int i = 0; i < m; ++i) {
        RNode a;
        // Pick 8, the group, can be drawn only at depths 0 and 1, which ends the recursion with
        // groups nested at most two deep.
        int pick = next(depth < 2 ? 9 : 8);
        switch (pick) {
          case 0:
          case 1:
            a.kind = RNode::Char;
            a.c = 'a';
            out += 'a';
            break;
          case 2:
            a.kind = RNode::Char;
            a.c = 'b';
            out += 'b';
            break;
          case 3:
            a.kind = RNode::Any;
            out += '.';
            break;
          case 4:
            a.kind = RNode::Class;
            out += "[ab]";
            break;
          case 5:
            a.kind = RNode::NegClass;
            out += "[^a]";
            break;
          case 6:
            a.kind = RNode::Start;
            out += '^';
            break;
          case 7:
            a.kind = RNode::End;
            out += '$';
            break;
          default:
            a.kind = RNode::Group;
            out += '(';
            a.alts = alts(depth + 1, out);
            out += ')';
        }
        char q = 0;
        // The engine refuses a repeated anchor, so a quantifier here would make the test's
        // assertion that every pattern compiles fail.
        if (a.kind != RNode::Start && a.kind != RNode::End) {
          int r = next(5);
          q = r == 1 ? '*' : r == 2 ? '+' : r == 3 ? '?' : 0;
          if (q) out += q;
        }
        items.emplace_back(std::move(a), q);
      }
      as.push_back(std::move(items));
    }
    return as;
  }
};

using K = std::function<bool(size_t)>;
// Declared early because ref_atom and ref_seq call each other through groups. The continuation k
// receives the offset reached so far and tells whether the rest of the pattern fits from there; a
// false answer sends the caller on to its next choice.
bool ref_seq(const std::vector<std::pair<RNode, char>>& items, size_t from, const std::string& t,
             size_t i, const K& k);

// Matches a single occurrence of a, leaving its quantifier to ref_seq. Anchors consume nothing and
// pass the offset on unchanged.
bool ref_atom(const RNode& a, const std::string& t, size_t i, const K& k) {
  switch (a.kind) {
    case RNode::Char:
      return i < t.size() && t[i] == a.c && k(i + 1);
    case RNode::Any:
      return i < t.size() && k(i + 1);
    case RNode::Class:
      return i < t.size() && (t[i] == 'a' || t[i] == 'b') && k(i + 1);
    case RNode::NegClass:
      return i < t.size() && t[i] != 'a' && k(i + 1);
    case RNode::Start:
      return i == 0 && k(0);
    case RNode::End:
      return i == t.size() && k(i);
    case RNode::Group:
      // Each alternative gets the same k, so one that matches but leaves the rest unmatched gives
      // way to the next.
      for (const auto& alt : a.alts)
        if (ref_seq(alt, 0, t, i, k)) return true;
      return false;
  }
  return false;
}

bool ref_seq(const std::vector<std::pair<RNode, char>>& items, size_t from, const std::string& t,
             size_t i, const K& k) {
  if (from == items.size()) return k(i);
  const RNode& a = items[from].first;
  char q = items[from].second;
  K next = [&](size_t j) { return ref_seq(items, from + 1, t, j, k); };
  // Tries one more iteration first and falls back to the rest of the pattern. The test j != p
  // refuses an iteration that consumed nothing; without it, (a*)* would call star at the same
  // offset forever.
  std::function<bool(size_t)> star = [&](size_t p) -> bool {
    return ref_atom(a, t, p, [&, p](size_t j) { return j != p && star(j); }) || next(p);
  };
  switch (q) {
    case '?':
      return ref_atom(a, t, i, next) || next(i);
    case '*':
      return star(i);
    case '+':
      // The first occurrence goes straight to star without the j != p test, so it may be empty:
      // ^(a|)+$ matches "" this way.
      return ref_atom(a, t, i, star);
    default:
      return ref_atom(a, t, i, next);
  }
}

bool ref_search(const RAlts& as, const std::string& t) {
  // The start just past the last character counts too, since "$" or an empty pattern can match
  // there. The whole text is passed on with the offset, so ^ still holds only at 0.
  for (size_t s = 0; s <= t.size(); ++s)
    for (const auto& alt : as)
      if (ref_seq(alt, 0, t, s, [](size_t) { return true; })) return true;
  return false;
}

}  // namespace

TEST(Regex, AgreesWithBacktrackingReading) {
  Gen g{12345};
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    RAlts as = g.alts(0, pattern);
    auto compiled = regex_compile(pattern);
    ASSERT_TRUE(compiled) << pattern << ": " << compiled.error;
    for (int k = 0; k < 8; ++k) {
      std::string text;
      int len = g.next(7);
      // No generated pattern names c, so only . and [^a] can consume it. Lengths of 0 to 6 keep
      // the backtracking cheap.
      for (int i = 0; i < len; ++i) text += "abc"[g.next(3)];
      ASSERT_EQ(compiled.regex->search(text), ref_search(as, text)) << pattern << " ~ " << text;
      ++checked;
    }
  }
  // 3000 patterns times 8 texts, which confirms that both loops ran in full.
  EXPECT_EQ(checked, 24000);
}

// The regular-expression subset of the query language (~, ~*, !~, !~*), also
// used by the SQL evaluator. Supported: literals, ., [..] and [^..] classes
// with ranges, ^, $, |, ( ), and one *, + or ? per atom; \x takes x literally.
// Anything else is refused with a fixed text rather than matched approximately.
//
// Matching is an unanchored search over code points, run as a Thompson NFA
// simulation: linear in the text, bounded stack, whatever the pattern.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::query {

// Groups nested deeper than this are refused.
inline constexpr int kMaxRegexNesting = 256;

// A compiled pattern. Immutable once built, so one instance may be shared by
// any number of threads; each search uses per-thread scratch space.
class Regex {
 public:
  // Searches text (UTF-8) for a match anywhere. The caller lower-cases the text
  // first when the pattern was compiled for a case-insensitive match.
  bool search(std::string_view text) const;

  // One instruction of the program. Class: ranges_[x .. x + 2y) holds y
  // ranges, matched when inside one of them XOR negated. Split: continue at
  // both x and y. Jmp: continue at x.
  struct Inst {
    enum class Op : uint8_t { Char, Any, Class, Start, End, Split, Jmp, Match };
    Op op;
    bool negated = false;
    char32_t c = 0;
    uint32_t x = 0, y = 0;
  };

 private:
  friend struct RegexBuilder;
  std::vector<Inst> prog_;
  std::vector<char32_t> ranges_;  // class ranges as [lo, hi] pairs, sorted and merged per class
  bool anchored_ = false;         // every alternative starts with ^
  // Where a match can begin, used to skip ahead while no thread is alive:
  // prefix_ is UTF-8 text every match starts with (may be empty); when
  // use_first_bytes_ is set, every match starts with a code point whose first
  // byte is in first_bytes_ (a 256-bit set), never with a continuation byte.
  std::string prefix_;
  bool use_first_bytes_ = false;
  uint64_t first_bytes_[4] = {0, 0, 0, 0};
  // Precomputed closures for positions strictly inside the text, where ^ and
  // $ never pass: for pc 0 and each pc after a consuming instruction, the
  // consuming instructions reachable without consuming (closure_[closure_at_[pc]
  // .. closure_at_[pc + 1])) and whether Match is reachable. Left empty when
  // they would take too much memory; search() then works them out as it goes.
  std::vector<uint32_t> closure_;
  std::vector<uint32_t> closure_at_;
  std::vector<uint8_t> closure_match_;
};

// The result of compiling: the program, or the refusal text.
struct RegexCompiled {
  std::shared_ptr<const Regex> regex;  // null when refused
  std::string error;                   // the refusal text when refused
  explicit operator bool() const { return regex != nullptr; }
};

RegexCompiled regex_compile(std::string_view pattern);

// The refusal text of a pattern, or nullopt when it compiles.
std::optional<std::string> regex_error(std::string_view pattern);

// True when the pattern matches somewhere in the text. With case_insensitive,
// both are lower-cased (full Unicode mapping) first. A pattern that does not
// compile (possibly only once lower-cased) matches nothing.
bool regex_match(std::string_view text, std::string_view pattern, bool case_insensitive);

// Full Unicode lower case of text, with a copy-free path for ASCII-only text
// that is already lower case. The result views either text or buf.
std::string_view lower_text(std::string_view text, std::string& buf);

}  // namespace kelm::query

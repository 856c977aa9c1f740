/*
 * Compiles a pattern to a small instruction program and runs it over UTF-8 text to answer whether
 * some part of the text matches. The parser turns code points into a tree; the builder flattens
 * the tree into instructions and derives search shortcuts: a literal prefix, a set of possible
 * first bytes and precomputed closures. The search advances a set of threads together, one code
 * point at a time and without backtracking, so its work is bounded by text length times program
 * size. Scratch buffers and the last compiled pattern are kept per thread.
 */
#include "query/regex.h"

#include <algorithm>
#include <utility>

#include "common/unicode.h"

namespace kelm::query {

namespace {

// The parsed form of a pattern: a list of alternatives, each a list of items;
// an item is an atom with its repetition. Groups nest at most
// kMaxRegexNesting deep, which bounds every recursion over this tree.
enum class ReRep : uint8_t { Once, Optional, ZeroOrMore, OneOrMore };

struct ReItem;
using ReAlt = std::vector<ReItem>;
using ReAlts = std::vector<ReAlt>;

// `kind` decides which fields count: `c` for Char, `ranges` and `negated` for Class, `sub` for
// SubPattern. The ranges are inclusive and stay in pattern order until the builder sorts them.
struct ReAtom {
  enum class Kind : uint8_t { Char, Any, Class, Start, End, SubPattern };
  Kind kind = Kind::Char;
  bool negated = false;
  char32_t c = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  ReAlts sub;
};

struct ReItem {
  ReAtom atom;
  ReRep rep = ReRep::Once;
};

std::string quoted_char(char32_t c) {
  std::string s = "'";
  unicode::append_utf8(s, c);
  s += '\'';
  return s;
}

// Recursive descent with one shared cursor, `pos_`. A refusal stores its text in `err_` and
// returns false through each caller, so the first one ends the parse. The pattern is held by
// reference and must outlive the parser.
class ReParser {
 public:
  explicit ReParser(const std::u32string& p) : p_(p) {}

  // Parses the whole pattern; false with error() set on a refusal.
  bool parse(ReAlts& out) {
    if (!parse_alt(out, 0)) return false;
    return true;
  }
  const std::string& error() const { return err_; }

 private:
  bool fail(std::string text) {
    err_ = std::move(text);
    return false;
  }

  bool at(char32_t c) const { return pos_ < p_.size() && p_[pos_] == c; }

  // Reads alternatives until the pattern ends or a ')' closes the group, leaving that ')' unread.
  // An alternative may be empty: "a|" gives two, the second matching the empty string.
  bool parse_alt(ReAlts& alts, int depth) {
    for (;;) {
      ReAlt items;
      while (pos_ < p_.size() && p_[pos_] != U'|' && p_[pos_] != U')') {
        char32_t c = p_[pos_++];
        ReItem item;
        ReAtom& a = item.atom;
        switch (c) {
          case U'(':
            if (depth + 1 > kMaxRegexNesting)
              return fail("regex is nested too deeply: the limit is 256 levels");
            a.kind = ReAtom::Kind::SubPattern;
            if (!parse_alt(a.sub, depth + 1)) return false;
            // The nested call also succeeds when the pattern simply runs out, so the ')' has to be
            // checked here.
            if (!at(U')')) return fail("regex has an unmatched '('");
            ++pos_;
            break;
          // Reached at the start of an alternative or right after another repetition: in "a**" the
          // first '*' is taken together with 'a' below, and the second is refused here.
          case U'*':
          case U'+':
          case U'?':
            return fail("regex has a " + quoted_char(c) + " with nothing to repeat");
          case U'.':
            a.kind = ReAtom::Kind::Any;
            break;
          case U'^':
            a.kind = ReAtom::Kind::Start;
            break;
          case U'$':
            a.kind = ReAtom::Kind::End;
            break;
          case U'[':
            if (!parse_class(a)) return false;
            break;
          case U'\\': {
            if (pos_ >= p_.size()) return fail("regex ends inside an escape");
            char32_t d = p_[pos_++];
            if (d >= U'0' && d <= U'9')
              return fail(
                  "regex uses a back-reference like \\1, which this engine does not implement");
            if (d == U'b' || d == U'B' || d == U'd' || d == U'D' || d == U's' || d == U'S' ||
                d == U'w' || d == U'W') {
              std::string m = "regex uses the shorthand class \\";
              m += static_cast<char>(d);
              m += ", which this engine does not implement \u2014 write the [..] class out";
              return fail(std::move(m));
            }
            // Other escaped characters stand for themselves, so `\.` is a literal dot.
            a.c = d;
            break;
          }
          case U'{':
          case U'}':
            return fail("regex uses " + quoted_char(c) +
                        " (an interval like a{2,3}), which this engine does not implement");
          default:
            a.c = c;
            break;
        }
        if (pos_ < p_.size()) {
          char32_t q = p_[pos_];
          if (q == U'*' || q == U'?' || q == U'+') {
            ++pos_;
            if (a.kind == ReAtom::Kind::Start || a.kind == ReAtom::Kind::End)
              return fail("regex repeats an anchor, which is meaningless");
            item.rep = q == U'*'   ? ReRep::ZeroOrMore
                       : q == U'?' ? ReRep::Optional
                                   : ReRep::OneOrMore;
          }
        }
        items.push_back(std::move(item));
      }
      alts.push_back(std::move(items));
      if (pos_ >= p_.size()) return true;
      if (p_[pos_] == U'|') {
        ++pos_;
        continue;
      }
      // At ')': a group's caller takes it.
      if (depth > 0) return true;
      return fail("regex has an unmatched ')'");
    }
  }

  bool parse_class(ReAtom& a) {
    a.kind = ReAtom::Kind::Class;
    if (at(U'^')) {
      a.negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) return fail("regex has an unmatched '['");
      char32_t c = p_[pos_];
      if (c == U'[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == U':')
        return fail(
            "regex uses a POSIX character class like [[:alpha:]], which this engine does not "
            "implement");
      ++pos_;
      // A ']' in first place is a literal: "[]a]" holds ']' and 'a'. A class that parses therefore
      // has at least one range.
      if (c == U']' && !first) return true;
      first = false;
      if (c == U'\\') {
        if (pos_ >= p_.size()) return fail("regex ends inside an escape");
        c = p_[pos_++];
      }
      // A '-' forms a range only when a character other than ']' follows it, so "[a-]" holds 'a'
      // and '-'.
      if (pos_ + 1 < p_.size() && p_[pos_] == U'-' && p_[pos_ + 1] != U']') {
        char32_t e = p_[pos_ + 1];
        pos_ += 2;
        if (e < c) {
          std::string m = "regex range ";
          unicode::append_utf8(m, c);
          m += '-';
          unicode::append_utf8(m, e);
          m += " is reversed";
          return fail(std::move(m));
        }
        a.ranges.emplace_back(c, e);
      } else {
        a.ranges.emplace_back(c, c);
      }
    }
  }

  const std::u32string& p_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

// Turns the parsed tree into a Pike VM program (Thompson construction).
struct RegexBuilder {
  Regex& re;

  using Inst = Regex::Inst;
  using Op = Inst::Op;

  uint32_t pc() const { return static_cast<uint32_t>(re.prog_.size()); }
  // Returns the index of the new instruction. Targets not known yet are patched through that
  // index, since a reference into `prog_` could dangle once the vector grows.
  uint32_t emit(Op op, uint32_t x = 0, uint32_t y = 0) {
    Inst i;
    i.op = op;
    i.x = x;
    i.y = y;
    re.prog_.push_back(i);
    return pc() - 1;
  }

  // Puts a Split before each alternative but the last, and a jump past the whole group after it.
  // "a|b" at 0 becomes 0: Split 1,3; 1: Char a; 2: Jmp 4; 3: Char b.
  void alts(const ReAlts& as) {
    if (as.size() == 1) return seq(as[0]);
    std::vector<uint32_t> jumps;
    for (size_t k = 0; k < as.size(); ++k) {
      if (k + 1 < as.size()) {
        uint32_t split = emit(Op::Split, pc() + 1);
        seq(as[k]);
        jumps.push_back(emit(Op::Jmp));
        re.prog_[split].y = pc();
      } else {
        seq(as[k]);
      }
    }
    for (uint32_t j : jumps) re.prog_[j].x = pc();
  }

  void seq(const ReAlt& items) {
    for (const ReItem& it : items) item(it);
  }

  // Wraps one atom in its repetition. "a*" at 0 becomes 0: Split 1,3; 1: Char a; 2: Jmp 0, so the
  // atom can be skipped. "a+" becomes 0: Char a; 1: Split 0,2, so it runs once before the choice.
  void item(const ReItem& it) {
    switch (it.rep) {
      case ReRep::Once:
        atom(it.atom);
        break;
      case ReRep::Optional: {
        uint32_t split = emit(Op::Split, pc() + 1);
        atom(it.atom);
        re.prog_[split].y = pc();
        break;
      }
      case ReRep::ZeroOrMore: {
        uint32_t split = emit(Op::Split, pc() + 1);
        atom(it.atom);
        emit(Op::Jmp, split);
        re.prog_[split].y = pc();
        break;
      }
      case ReRep::OneOrMore: {
        uint32_t start = pc();
        atom(it.atom);
        emit(Op::Split, start, pc() + 1);
        break;
      }
    }
  }

  void atom(const ReAtom& a) {
    switch (a.kind) {
      case ReAtom::Kind::Char:
        re.prog_[emit(Op::Char)].c = a.c;
        break;
      case ReAtom::Kind::Any:
        emit(Op::Any);
        break;
      case ReAtom::Kind::Start:
        emit(Op::Start);
        break;
      case ReAtom::Kind::End:
        emit(Op::End);
        break;
      case ReAtom::Kind::SubPattern:
        alts(a.sub);
        break;
      case ReAtom::Kind::Class: {
        auto rs = a.ranges;
        std::sort(rs.begin(), rs.end());
        std::vector<std::pair<char32_t, char32_t>> merged;
        for (auto& r : rs) {
          // Joins overlapping and adjoining ranges: a-c, b-f and g become a-g. The search stops at
          // the first range ending at or after its character, which is right only for sorted,
          // disjoint ranges.
          if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
          else
            merged.push_back(r);
        }
        uint32_t at = static_cast<uint32_t>(re.ranges_.size());
        for (auto& r : merged) {
          re.ranges_.push_back(r.first);
          re.ranges_.push_back(r.second);
        }
        uint32_t i = emit(Op::Class, at, static_cast<uint32_t>(merged.size()));
        re.prog_[i].negated = a.negated;
        break;
      }
    }
  }

  void build(const ReAlts& top) {
    alts(top);
    emit(Op::Match);
    // Counts only a '^' standing directly at the front of each alternative: "^a|^b" is anchored,
    // "(^a)" is not. The latter gives the same answers but loses the early stop in the search.
    re.anchored_ = std::all_of(top.begin(), top.end(), [](const ReAlt& alt) {
      return !alt.empty() && alt[0].atom.kind == ReAtom::Kind::Start;
    });
    // Collects literal text that a match must begin with: "ab+c" gives "ab", "ab*c" only "a".
    // U+FFFD ends the prefix because invalid bytes also read as that character, and a byte search
    // for its UTF-8 form would miss them.
    if (top.size() == 1) {
      for (const ReItem& it : top[0]) {
        if (it.atom.kind != ReAtom::Kind::Char || it.atom.c == 0xFFFD) break;
        if (it.rep == ReRep::Optional || it.rep == ReRep::ZeroOrMore) break;
        unicode::append_utf8(re.prefix_, it.atom.c);
        if (it.rep == ReRep::OneOrMore) break;
      }
    }
    first_bytes();
    closures();
  }

  // For each instruction where a thread can resume, records the consuming instructions reachable
  // without reading a character, assuming a position strictly inside the text. The list for t lies
  // in `closure_` from `closure_at_[t]` up to `closure_at_[t + 1]`; `closure_match_` tells whether
  // Match is reachable.
  void closures() {
    constexpr size_t kBudget = size_t{1} << 18;
    const auto& prog = re.prog_;
    const uint32_t m = static_cast<uint32_t>(prog.size());
    std::vector<uint32_t> seen(m, UINT32_MAX), stack;
    size_t work = 0;
    re.closure_at_.assign(m + 1, 0);
    re.closure_match_.assign(m + 1, 0);
    for (uint32_t t = 0; t < m; ++t) {
      re.closure_at_[t] = static_cast<uint32_t>(re.closure_.size());
      // Threads are added only at 0 or right after a consuming instruction. Other entries are
      // skipped and read as empty spans, their start offset being already written.
      bool needed = t == 0 || (prog[t - 1].op == Op::Char || prog[t - 1].op == Op::Any ||
                               prog[t - 1].op == Op::Class);
      if (!needed) continue;
      stack.assign(1, t);
      while (!stack.empty()) {
        uint32_t pc = stack.back();
        stack.pop_back();
        if (seen[pc] == t) continue;
        seen[pc] = t;
        ++work;
        const Inst& in = prog[pc];
        switch (in.op) {
          case Op::Jmp:
            stack.push_back(in.x);
            break;
          case Op::Split:
            stack.push_back(in.y);
            stack.push_back(in.x);
            break;
          case Op::Start:
          case Op::End:
            break;  // never passes strictly inside the text
          case Op::Match:
            re.closure_match_[t] = 1;
            break;
          default:
            re.closure_.push_back(pc);
            break;
        }
      }
      // Closures can grow with the square of the program, as in a long run of "a?" items. Past
      // either limit the tables are dropped whole, and the search takes an empty `closure_at_` as
      // the sign to walk the program instead.
      if (re.closure_.size() > kBudget || work > 4 * kBudget) {
        re.closure_.clear();
        re.closure_.shrink_to_fit();
        re.closure_at_.clear();
        re.closure_match_.clear();
        return;
      }
    }
    re.closure_at_[m] = static_cast<uint32_t>(re.closure_.size());
  }

  // The first bytes of every code point that can begin a match, found by
  // following the program from its start without consuming anything. Anchors
  // are assumed to pass. Left unset when a match can be empty or can begin
  // with any byte.
  void first_bytes() {
    uint64_t set[4] = {0, 0, 0, 0};
    // One bit per byte value over four 64-bit words: 'a' is 97, so word 1, bit 33.
    auto add = [&](unsigned b) { set[b >> 6] |= uint64_t{1} << (b & 63); };
    auto lead = [](char32_t c) {
      std::string u;
      unicode::append_utf8(u, c);
      return static_cast<unsigned char>(u[0]);
    };
    std::vector<bool> seen(re.prog_.size(), false);
    std::vector<uint32_t> stack{0};
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      if (seen[pc]) continue;
      seen[pc] = true;
      const Inst& in = re.prog_[pc];
      switch (in.op) {
        case Op::Jmp:
          stack.push_back(in.x);
          break;
        case Op::Split:
          stack.push_back(in.x);
          stack.push_back(in.y);
          break;
        case Op::Start:
        case Op::End:
          // Passing an anchor can only add bytes. Stopping here would drop 'a' for "(^a|b)", and
          // the search would jump over a match at the start.
          stack.push_back(pc + 1);
          break;
        case Op::Match:
        case Op::Any:
          return;
        case Op::Char:
          // Invalid bytes read as U+FFFD, so it could begin anywhere.
          if (in.c == 0xFFFD) return;
          add(lead(in.c));
          break;
        case Op::Class: {
          if (in.negated) return;
          for (uint32_t k = 0; k < in.y; ++k) {
            char32_t lo = re.ranges_[in.x + 2 * k], hi = re.ranges_[in.x + 2 * k + 1];
            if (lo <= 0xFFFD && 0xFFFD <= hi) return;
            // UTF-8 keeps code-point order, so lead bytes of a range form a range.
            for (unsigned b = lead(lo), e = lead(hi); b <= e; ++b) add(b);
          }
          break;
        }
      }
    }
    // Reached only when the walk ran out without an early return, so a match has to read at least
    // one character and its first byte is in the set.
    re.use_first_bytes_ = true;
    std::copy(set, set + 4, re.first_bytes_);
  }
};

RegexCompiled regex_compile(std::string_view pattern) {
  std::u32string cps = unicode::to_code_points(pattern);
  ReAlts top;
  ReParser parser(cps);
  RegexCompiled out;
  if (!parser.parse(top)) {
    // A refusal carries the parser's message and no program, which regex_match treats as no match.
    out.error = parser.error();
    return out;
  }
  auto re = std::make_shared<Regex>();
  RegexBuilder{*re}.build(top);
  out.regex = std::move(re);
  return out;
}

std::optional<std::string> regex_error(std::string_view pattern) {
  RegexCompiled c = regex_compile(pattern);
  if (c) return std::nullopt;
  return std::move(c.error);
}

namespace {

// Per-thread work space of the search: two thread lists, the closure stack and
// the visited marks. A mark equal to `gen` means "already in the list being
// built"; bumping gen clears every mark at once.
struct Scratch {
  std::vector<uint32_t> mark;
  std::vector<uint32_t> clist, nlist, stack;
  uint32_t gen = 0;

  // Grows to the largest program searched on this thread. Marks left by another program are
  // ignored, because each search starts a new generation before adding threads.
  void prepare(size_t n) {
    if (mark.size() < n) mark.resize(n, 0);
  }
  void next_gen() {
    // When the counter wraps to 0, old marks could equal a coming generation, so they are cleared.
    // Restarting at 1 keeps 0 free for fresh marks.
    if (++gen == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      gen = 1;
    }
  }
};

thread_local Scratch t_scratch;

}  // namespace

// Starts a thread at instruction 0 at each candidate position, then moves the live threads over
// one code point; reaching Match ends the search, since only yes or no is wanted. The marks admit
// an instruction once per position, which bounds the lists and ends loops that read nothing, as in
// "(a*)*".
bool Regex::search(std::string_view text) const {
  using Op = Inst::Op;
  Scratch& s = t_scratch;
  s.prepare(prog_.size());
  const Inst* prog = prog_.data();
  const size_t n = text.size();

  // Adds the thread at pc0 and everything reachable from it without consuming
  // a character, at byte position pos. True as soon as Match is reachable.
  auto add = [&](std::vector<uint32_t>& list, uint32_t pc0, size_t pos) -> bool {
    s.stack.clear();
    s.stack.push_back(pc0);
    while (!s.stack.empty()) {
      uint32_t pc = s.stack.back();
      s.stack.pop_back();
      if (s.mark[pc] == s.gen) continue;
      s.mark[pc] = s.gen;
      const Inst& in = prog[pc];
      switch (in.op) {
        case Op::Jmp:
          s.stack.push_back(in.x);
          break;
        case Op::Split:
          s.stack.push_back(in.y);
          s.stack.push_back(in.x);
          break;
        case Op::Start:
          if (pos == 0) s.stack.push_back(pc + 1);
          break;
        case Op::End:
          if (pos == n) s.stack.push_back(pc + 1);
          break;
        case Op::Match:
          return true;
        default:
          list.push_back(pc);
          break;
      }
    }
    return false;
  };

  auto consumes = [&](const Inst& in, char32_t c) -> bool {
    switch (in.op) {
      case Op::Char:
        return in.c == c;
      case Op::Any:
        return true;
      case Op::Class: {
        const char32_t* r = ranges_.data() + in.x;
        bool member = false;
        // Ranges are sorted and disjoint: stop at the first one that ends at or after c.
        for (uint32_t k = 0; k < in.y; ++k, r += 2) {
          if (c <= r[1]) {
            member = c >= r[0];
            break;
          }
        }
        return member != in.negated;
      }
      default:
        return false;
    }
  };

  const bool pre = !closure_at_.empty();
  // Adds the precomputed closure of pc at a position strictly inside the text.
  auto add_inside = [&](std::vector<uint32_t>& list, uint32_t pc) -> bool {
    if (closure_match_[pc]) return true;
    for (uint32_t k = closure_at_[pc], e = closure_at_[pc + 1]; k < e; ++k) {
      uint32_t q = closure_[k];
      if (s.mark[q] != s.gen) {
        s.mark[q] = s.gen;
        list.push_back(q);
      }
    }
    return false;
  };

  s.clist.clear();
  s.next_gen();
  size_t pos = 0;
  for (;;) {
    if (!anchored_ || pos == 0) {
      // Jumping needs an empty list, as a live thread has to read each character. Both shortcuts
      // exist only for patterns whose matches read at least one character, so finding no candidate
      // means false without trying the end of the text.
      if (s.clist.empty() && pos < n) {
        // No thread is alive: jump to the next place where a match can begin.
        size_t p = pos;
        if (!prefix_.empty()) {
          p = text.find(prefix_, pos);
        } else if (use_first_bytes_) {
          while (p < n) {
            unsigned b = static_cast<unsigned char>(text[p]);
            if (first_bytes_[b >> 6] >> (b & 63) & 1) break;
            ++p;
          }
          if (p == n) p = std::string_view::npos;
        }
        if (p == std::string_view::npos) return false;
        // Marks belong to one position, so moving on needs a new generation.
        if (p != pos) {
          pos = p;
          s.next_gen();
        }
      }
      // At 0 and at the end an anchor may pass, which the precomputed closures rule out, so those
      // positions walk the program. This comes before the end test below so that "$" can still
      // match there.
      if (pre && pos != 0 && pos != n ? add_inside(s.clist, 0) : add(s.clist, 0, pos)) return true;
    }
    if (pos >= n) return false;
    if (s.clist.empty() && anchored_) return false;
    size_t next = pos;
    char32_t c = unicode::next_code_point_fast(text, next);
    s.next_gen();
    s.nlist.clear();
    // New threads stand at `next`, so that position, not `pos`, decides whether the closures
    // apply.
    if (pre && next != n) {
      for (uint32_t pc : s.clist)
        if (consumes(prog[pc], c) && add_inside(s.nlist, pc + 1)) return true;
    } else {
      for (uint32_t pc : s.clist)
        if (consumes(prog[pc], c) && add(s.nlist, pc + 1, next)) return true;
    }
    std::swap(s.clist, s.nlist);
    pos = next;
  }
}

// Returns `text` itself when nothing changes, else a view of `buf`, so the result lives only as
// long as the one it points into. ASCII is lowered bytewise; one byte from 0x80 up sends the whole
// text through the Unicode mapping.
std::string_view lower_text(std::string_view text, std::string& buf) {
  bool ascii = true, upper = false;
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    if (b >= 'A' && b <= 'Z') upper = true;
  }
  if (ascii) {
    if (!upper) return text;
    buf.assign(text.data(), text.size());
    for (char& ch : buf)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return buf;
  }
  buf = unicode::to_lower(text);
  return buf;
}

namespace {

// The last pattern compiled on this thread: callers such as the SQL evaluator
// match one pattern against many rows.
struct LastCompiled {
  std::string pattern;
  RegexCompiled compiled;
  // Tells an unused slot from a cached empty pattern, as `pattern` is empty in both.
  bool valid = false;
};
thread_local LastCompiled t_last;
// Longer patterns are compiled each time rather than kept alive per thread.
constexpr size_t kCacheMax = 4096;

}  // namespace

bool regex_match(std::string_view text, std::string_view pattern, bool case_insensitive) {
  std::string pbuf, tbuf;
  if (case_insensitive) {
    // Lowering comes before the cache lookup, so the key needs no case flag: "AB" ignoring case
    // and "ab" respecting it share one program.
    pattern = lower_text(pattern, pbuf);
    text = lower_text(text, tbuf);
  }
  if (pattern.size() > kCacheMax) {
    RegexCompiled c = regex_compile(pattern);
    return c && c.regex->search(text);
  }
  // A refused pattern is cached too, with a null program, so matching it against further rows does
  // not parse it again.
  if (!t_last.valid || t_last.pattern != pattern) {
    t_last.compiled = regex_compile(pattern);
    t_last.pattern.assign(pattern.data(), pattern.size());
    t_last.valid = true;
  }
  // Hold a reference: the search cannot re-enter regex_match, but keep the
  // program alive independently of the cache anyway.
  std::shared_ptr<const Regex> re = t_last.compiled.regex;
  return re && re->search(text);
}

}  // namespace kelm::query

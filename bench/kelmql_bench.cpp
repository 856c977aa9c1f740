// Query-language hot paths: regular-expression search over 1 KB texts, LIKE,
// and predicate evaluation per row.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "kelmql/parser.h"
#include "kelmql/predicate.h"
#include "query/regex.h"

namespace bj = boost::json;
using namespace kelm::kelmql;
using namespace kelm::query;

namespace {

// About 1 KB of prose-like ASCII text with the needle at the very end.
std::string text_1k(std::string_view tail) {
  std::string t;
  const char* words[] = {"lorem ",      "ipsum ", "dolor ", "sit ", "amet, ",   "consectetur ",
                         "adipiscing ", "elit. ", "Sed ",   "do ",  "eiusmod ", "tempor "};
  // Filler words are added until they and the tail reach 1024 bytes, then the resize cuts the
  // surplus, perhaps in mid-word. With the tail "needle" that leaves 1018 bytes of filler and 6 of
  // tail. The tail must not be longer than 1024 bytes, or the subtraction below wraps around.
  for (int i = 0; t.size() + tail.size() < 1024; ++i) t += words[i % 12];
  t.resize(1024 - tail.size());
  t += tail;
  return t;
}

// Compiles the pattern once, before the loop, so compilation is not timed. Case-insensitive search
// works by lowering both sides: the pattern here once, the text anew in each iteration, so that
// the lowering counts as part of every search.
void run_regex(benchmark::State& state, std::string_view pattern, bool ci, std::string_view tail) {
  std::string text = text_1k(tail);
  std::string buf;
  auto c = regex_compile(ci ? lower_text(pattern, buf) : pattern);
  std::string tbuf;
  for (auto _ : state) {
    std::string_view t = ci ? lower_text(text, tbuf) : std::string_view(text);
    benchmark::DoNotOptimize(c.regex->search(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_RegexLiteral(benchmark::State& s) {
  run_regex(s, "needle", false, "needle");
}
// The tail is as long as "needle" and the filler does not contain that word, so the text keeps its
// size and the search finds nothing.
void BM_RegexLiteralMiss(benchmark::State& s) {
  run_regex(s, "needle", false, "xxxxxx");
}
// The filler has no digits, so a match can only begin inside the tail.
void BM_RegexClassStar(benchmark::State& s) {
  run_regex(s, "[0-9]+-[0-9]+$", false, "12-34");
}
void BM_RegexAlternation(benchmark::State& s) {
  run_regex(s, "(cat|dog|bird)s?$", false, "birds");
}
// The text starts with "l" and has many an "r", but no "x" anywhere, so the search must fail.
void BM_RegexDotStar(benchmark::State& s) {
  run_regex(s, "^l.*r.*x", false, "ends");
}
// "NEEDLE" and the tail "Needle" meet only once both are lowered to "needle".
void BM_RegexCaseInsensitive(benchmark::State& s) {
  run_regex(s, "NEEDLE", true, "Needle");
}
void BM_RegexPathological(benchmark::State& s) {
  run_regex(s, "(a|a)*c", false, std::string(40, 'a'));
}
BENCHMARK(BM_RegexLiteral);
BENCHMARK(BM_RegexLiteralMiss);
BENCHMARK(BM_RegexClassStar);
BENCHMARK(BM_RegexAlternation);
BENCHMARK(BM_RegexDotStar);
BENCHMARK(BM_RegexCaseInsensitive);
BENCHMARK(BM_RegexPathological);

// regex_match as the SQL evaluator calls it: pattern text per row.
void BM_RegexMatchByText(benchmark::State& state) {
  std::string text = text_1k("needle");
  for (auto _ : state) benchmark::DoNotOptimize(regex_match(text, "ne+dle$", false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_RegexMatchByText);

void BM_LikeMatch(benchmark::State& state) {
  std::string text = text_1k("needle");
  // Without a closing %, the pattern requires "needle" at the very end of the text, where text_1k
  // puts it. It is compiled outside the loop, so only matching is timed.
  auto lp = LikePattern::compile("%tempor%needle", false);
  for (auto _ : state) benchmark::DoNotOptimize(lp.matches(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_LikeMatch);

// Parses the condition once and times its evaluation against one fixed row. `where` must hold a
// condition, since q.where is dereferenced in each iteration.
void run_pred(benchmark::State& state, std::string_view where) {
  Query q = parse("FROM c WHERE " + std::string(where));
  bj::value row = kelm::json::parse(
      R"({"status":"open","total":250,"customer":"Alice Smith","tags":["a","b"],"region":"eu-west","n":7})");
  for (auto _ : state) benchmark::DoNotOptimize(eval_pred_on_row(row, *q.where));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PredCmp(benchmark::State& s) {
  run_pred(s, "total > 100");
}
// For the row above, total is 250, so BETWEEN holds and carries the OR group; n is 7, which is not
// in the list. The row has no field `missing`, so the last test deals with an absent one.
void BM_PredAndOr(benchmark::State& s) {
  run_pred(
      s, "status = \"open\" AND (total BETWEEN 100 AND 500 OR n IN (1, 2, 3)) AND missing IS NULL");
}
void BM_PredLike(benchmark::State& s) {
  run_pred(s, "customer LIKE \"%Smith\"");
}
void BM_PredIlike(benchmark::State& s) {
  run_pred(s, "customer ILIKE \"alice%\"");
}
void BM_PredRegex(benchmark::State& s) {
  run_pred(s, "region ~ \"^eu-(west|east)$\"");
}
// Here `tags` is an array, so LIKE is given an operand that is not a string.
void BM_PredNonString(benchmark::State& s) {
  run_pred(s, "tags LIKE \"[%\"");
}
BENCHMARK(BM_PredCmp);
BENCHMARK(BM_PredAndOr);
BENCHMARK(BM_PredLike);
BENCHMARK(BM_PredIlike);
BENCHMARK(BM_PredRegex);
BENCHMARK(BM_PredNonString);

// Times the parser alone: the query is parsed afresh in each iteration and never executed.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(parse(
        "FROM orders WHERE status = \"open\" AND total > 100 AND name ~* \"^a.*z$\" ORDER BY total "
        "DESC LIMIT 10"));
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();

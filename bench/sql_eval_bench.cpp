// The SQL evaluator's per-row costs: a WHERE condition of ten terms evaluated
// over documents, and the text form of floats next to a plain JSON write of
// the same values (the cell text of every evaluator result goes through it).
#include <benchmark/benchmark.h>

#include <random>

#include "common/json.h"
#include "sql/eval.h"
#include "sql/parser.h"
#include "sql/value.h"

namespace {

using kelm::sqlselect::Expr;
using kelm::sqlselect::Value;

// The text parses as a whole SELECT, but only its WHERE tree is kept. Each of the ten AND terms is
// true for what documents() builds (age 10 > 5, 'y' || 'z' = 'yz', 7 + 1 > 0), so no false term
// can end a row's evaluation early. Changing a field there or a term here can break that.
Expr where_clause() {
  kelm::sqlselect::Select s = kelm::sqlselect::parse(
      "SELECT * FROM t WHERE age > 5 AND balance < 100 AND city = 'x' AND code LIKE 'ab%' "
      "AND email IS NOT NULL AND flags <> 3 AND grade >= 1.5 AND height IN (1, 2, 3) "
      "AND initials || 'z' = 'yz' AND joined + 1 > 0");
  return std::move(*s.where);
}

std::vector<Value> documents(size_t n) {
  std::vector<Value> docs;
  for (size_t k = 0; k < n; ++k) {
    docs.push_back(kelm::json::parse(
        R"({"id": "doc-)" + std::to_string(k) +
        R"(", "age": 10, "balance": 50, "city": "x", "code": "abcdef", "email": "a@b.c",)"
        R"( "flags": 4, "grade": 2.5, "height": 2, "initials": "y", "joined": 7,)"
        R"( "notes": "some longer text that is not read"})"));
  }
  return docs;
}

void BM_Where10Terms(benchmark::State& state) {
  Expr where = where_clause();
  std::vector<Value> docs = documents(1000);
  kelm::sqlselect::Bound b;
  // The name matches the FROM table; the document pointer stays null until the loop sets it.
  b.row.push_back({"t", nullptr});
  size_t kept = 0;
  for (auto _ : state) {
    for (const Value& d : docs) {
      // Only a pointer is stored, so docs must outlive the loop and must not grow during it.
      b.row[0].doc = &d;
      kept += kelm::sqlselect::is_true(kelm::sqlselect::eval(where, b));
    }
  }
  // Using the sum keeps the compiler from dropping the evaluations as dead code.
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
}
BENCHMARK(BM_Where10Terms);

std::vector<Value> floats(size_t n) {
  // A fixed seed gives both float benchmarks the same values, which makes their times comparable.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mant(-1000, 1000);
  std::uniform_int_distribution<int> exp(-12, 25);
  std::vector<Value> v;
  // The exponent spreads the magnitudes widely: 500 becomes 5e-10 at -12 and 5e27 at 25.
  for (size_t i = 0; i < n; ++i) v.emplace_back(mant(rng) * std::pow(10.0, exp(rng)));
  return v;
}

void BM_FloatAsText(benchmark::State& state) {
  std::vector<Value> vals = floats(1000);
  std::string out;
  for (auto _ : state) {
    for (const Value& v : vals) {
      // Clearing keeps the buffer, so later values seldom pay for an allocation.
      out.clear();
      kelm::sqlselect::append_text(out, v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vals.size()));
}
BENCHMARK(BM_FloatAsText);

void BM_FloatJsonWrite(benchmark::State& state) {
  std::vector<Value> vals = floats(1000);
  std::string out;
  for (auto _ : state) {
    for (const Value& v : vals) {
      out.clear();
      kelm::json::write(out, v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vals.size()));
}
BENCHMARK(BM_FloatJsonWrite);

}  // namespace

BENCHMARK_MAIN();

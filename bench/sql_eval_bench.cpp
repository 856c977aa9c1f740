// The SQL evaluator's per-row costs: a WHERE condition of ten terms evaluated
// over documents, and the text form of floats next to a plain JSON write of
// the same values (the cell text of every evaluator result goes through it).
#include <benchmark/benchmark.h>

#include <random>

#include "common/json.h"
#include "sql/eval.h"
#include "sql/value.h"

namespace {

using kelm::sqlselect::Box;
using kelm::sqlselect::Expr;
using kelm::sqlselect::Value;

Expr lit(Value v) {
  return Expr::Literal{std::move(v)};
}
Expr col(const char* name) {
  return Expr::Column{std::nullopt, name};
}
Expr bin(const char* op, Expr l, Expr r) {
  return Expr::Binary{op, Box<Expr>(std::move(l)), Box<Expr>(std::move(r))};
}

// a > 5 AND b < 100 AND c = 'x' AND d LIKE 'ab%' AND e IS NOT NULL AND f <> 3
// AND g >= 1.5 AND h IN (1, 2, 3) AND i || 'z' = 'yz' AND j + 1 > 0
Expr where_clause() {
  std::vector<Expr> terms;
  terms.push_back(bin(">", col("a"), lit(Value(5))));
  terms.push_back(bin("<", col("b"), lit(Value(100))));
  terms.push_back(bin("=", col("c"), lit(Value("x"))));
  terms.push_back(bin("LIKE", col("d"), lit(Value("ab%"))));
  terms.push_back(Expr::IsNull{Box<Expr>(col("e")), true});
  terms.push_back(bin("<>", col("f"), lit(Value(3))));
  terms.push_back(bin(">=", col("g"), lit(Value(1.5))));
  std::vector<Expr> list;
  for (int i = 1; i <= 3; ++i) list.push_back(lit(Value(i)));
  terms.push_back(Expr::InList{Box<Expr>(col("h")), std::move(list), false});
  terms.push_back(bin("=", bin("||", col("i"), lit(Value("z"))), lit(Value("yz"))));
  terms.push_back(bin(">", bin("+", col("j"), lit(Value(1))), lit(Value(0))));
  Expr e = std::move(terms[0]);
  for (size_t i = 1; i < terms.size(); ++i) e = bin("AND", std::move(e), std::move(terms[i]));
  return e;
}

std::vector<Value> documents(size_t n) {
  std::vector<Value> docs;
  for (size_t k = 0; k < n; ++k) {
    docs.push_back(kelm::json::parse(
        R"({"id": "doc-)" + std::to_string(k) +
        R"(", "a": 10, "b": 50, "c": "x", "d": "abcdef", "e": true, "f": 4, "g": 2.5,)"
        R"( "h": 2, "i": "y", "j": 7, "pad": "some longer text that is not read"})"));
  }
  return docs;
}

void BM_Where10Terms(benchmark::State& state) {
  Expr where = where_clause();
  std::vector<Value> docs = documents(1000);
  kelm::sqlselect::Bound b;
  b.row.push_back({"t", nullptr});
  size_t kept = 0;
  for (auto _ : state) {
    for (const Value& d : docs) {
      b.row[0].doc = &d;
      kept += kelm::sqlselect::is_true(kelm::sqlselect::eval(where, b));
    }
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(docs.size()));
}
BENCHMARK(BM_Where10Terms);

std::vector<Value> floats(size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mant(-1000, 1000);
  std::uniform_int_distribution<int> exp(-12, 25);
  std::vector<Value> v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(mant(rng) * std::pow(10.0, exp(rng)));
  return v;
}

void BM_FloatAsText(benchmark::State& state) {
  std::vector<Value> vals = floats(1000);
  std::string out;
  for (auto _ : state) {
    for (const Value& v : vals) {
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

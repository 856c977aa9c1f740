// Index reads against the full scan they replace: `index_lookup` of one value
// and `range_scan` of about 0.1% of the keys on a collection with a sorted
// index, next to `list` followed by the same filter in memory.
//
// KELM_BENCH_DOCS sets the number of documents (default 1,000,000).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "fill.h"

namespace {

using kelm::db::Db;
namespace json = kelm::json;

using kelm::bench::kPriceRange;
using kelm::bench::price_of;

// Built once: documents written in batches, then the index filled.
Db& bench_db() {
  static std::shared_ptr<Db> db = [] {
    auto d = Db::in_memory();
    kelm::bench::fill_docs(
        *d, kelm::bench::env_count("KELM_BENCH_DOCS", 1'000'000),
        [](uint64_t i, kelm::json::object& data) { data["price"] = price_of(i); });
    d->create_sorted_index("docs", "price");
    return d;
  }();
  return *db;
}

uint64_t probe(uint64_t k) {
  return (k * 104729 + 17) % (kPriceRange - 100);
}

// Runs `read(k)` once per iteration and reports the rows it found.
template <typename Read>
void run(benchmark::State& state, Read&& read) {
  uint64_t k = 0, rows = 0;
  for (auto _ : state) {
    size_t n = read(probe(k++));
    rows += n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}

void BM_IndexLookup(benchmark::State& state) {
  Db& db = bench_db();
  run(state, [&](uint64_t price) {
    const json::value v(price);
    return db.index_lookup("docs", "price", {&v, 1})->size();
  });
}

void BM_RangeScan(benchmark::State& state) {
  Db& db = bench_db();
  run(state, [&](uint64_t lo) {
    const json::value a(lo), b(lo + 100);
    return db.range_scan("docs", "price", &a, &b, true, false)->size();
  });
}

// What a query without the index does: read the whole collection, filter.
void BM_ListScanFilter(benchmark::State& state) {
  Db& db = bench_db();
  run(state, [&](uint64_t price) {
    size_t hits = 0;
    for (const auto& n : db.list("docs"))
      if (n.data.at("price").as_uint64() == price) ++hits;
    return hits;
  });
}

BENCHMARK(BM_IndexLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListScanFilter)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

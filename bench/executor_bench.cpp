// Query throughput of the executor's access paths over one in-memory
// database: point lookup, indexed equality and range, ORDER BY with LIMIT
// through an index, the first ids of a small collection beside the large
// one, offset and cursor paging, and the full scans they exist to avoid. Each benchmark
// reports queries per second and, once the full-scan filter has run, its
// speed relative to that scan.
//
// KELM_BENCH_DOCS sets the number of documents (default 1,000,000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "fill.h"
#include "kelmql/executor.h"

namespace {

using kelm::db::Db;
namespace bj = boost::json;

using kelm::bench::kPriceRange;
using kelm::bench::price_of;

constexpr int kFewDocs = 100;

uint64_t doc_count() {
  return kelm::bench::env_count("KELM_BENCH_DOCS", 1'000'000);
}

// The database is built once and shared by every benchmark.
Db& bench_db() {
  static std::shared_ptr<Db> db = [] {
    auto d = Db::in_memory();
    kelm::bench::fill_docs(*d, doc_count(), [](uint64_t i, kelm::json::object& data) {
      data["cat"] = "c" + std::to_string(i % 100);
      data["price"] = price_of(i);
      data["score"] = i % 1000;
    });
    d->create_sorted_index("docs", "price");
    d->create_sorted_index("docs", "cat");
    // A small collection beside the large one: listing it must not cost
    // what the large one holds.
    for (int i = 0; i < kFewDocs; ++i)
      d->put("few", "f" + std::to_string(i), kelm::json::parse(R"({"n":1})"));
    return d;
  }();
  return *db;
}

double g_full_scan_qps = 0;

// Runs one query text per iteration (cycling through `queries`) and reports
// queries per second and the ratio to the full-scan filter.
void run_queries(benchmark::State& state, const std::vector<std::string>& queries,
                 bool is_full_scan = false) {
  Db& db = bench_db();
  size_t i = 0, rows = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = kelm::kelmql::execute(db, queries[i++ % queries.size()]);
    rows += result.size();
    benchmark::DoNotOptimize(result);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double qps = secs > 0 ? static_cast<double>(state.iterations()) / secs : 0;
  state.counters["qps"] = qps;
  state.counters["rows/query"] =
      state.iterations() ? static_cast<double>(rows) / static_cast<double>(state.iterations()) : 0;
  if (is_full_scan) g_full_scan_qps = qps;
  if (g_full_scan_qps > 0) state.counters["x_full_scan"] = qps / g_full_scan_qps;
}

std::vector<std::string> numbered(const char* pattern, uint64_t modulo, int count = 64) {
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    uint64_t v = (static_cast<uint64_t>(k) * 104729 + 17) % modulo;
    std::string q = pattern;
    for (size_t pos; (pos = q.find("{}")) != std::string::npos;)
      q.replace(pos, 2, std::to_string(v));
    out.push_back(std::move(q));
  }
  return out;
}

// Runs first so that the others can report their ratio to it.
void BM_FullScanFilter(benchmark::State& state) {
  run_queries(state, numbered("FROM docs WHERE score = {}", 1000), true);
}

void BM_PointLookup(benchmark::State& state) {
  run_queries(state, numbered(R"(FROM docs WHERE _id = "d{}")", doc_count()));
}

void BM_IndexedEquality(benchmark::State& state) {
  run_queries(state, numbered("FROM docs WHERE price = {}", kPriceRange));
}

void BM_IndexedRange(benchmark::State& state) {
  // About 0.1% of the documents per query.
  std::vector<std::string> queries;
  for (const std::string& lo : numbered("{}", kPriceRange - 100)) {
    queries.push_back("FROM docs WHERE price >= " + lo + " AND price < " +
                      std::to_string(std::stoull(lo) + 100));
  }
  run_queries(state, queries);
}

void BM_OrderByLimitIndexed(benchmark::State& state) {
  run_queries(state,
              {"FROM docs ORDER BY price DESC LIMIT 10", "FROM docs ORDER BY price LIMIT 10"});
}

void BM_LimitOnly(benchmark::State& state) {
  run_queries(state, {"FROM docs LIMIT 10"});
}

// FROM c LIMIT 10 where c is small and another collection holds
// KELM_BENCH_DOCS documents.
void BM_LimitBesideLargeCollection(benchmark::State& state) {
  run_queries(state, {"FROM few LIMIT 10"});
}

void BM_OffsetPaging(benchmark::State& state) {
  run_queries(state, numbered("FROM docs LIMIT 10 OFFSET {}", 1000));
}

// Paging on from the last id of the page before.
void BM_CursorPaging(benchmark::State& state) {
  run_queries(state, numbered(R"(FROM docs WHERE _id > "d{}" LIMIT 10)", doc_count()));
}

void BM_AggregateGroupBy(benchmark::State& state) {
  run_queries(state, {"FROM docs GROUP BY cat AVG price"});
}

BENCHMARK(BM_FullScanFilter)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PointLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexedEquality)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexedRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderByLimitIndexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LimitOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LimitBesideLargeCollection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OffsetPaging)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CursorPaging)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AggregateGroupBy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

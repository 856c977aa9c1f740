// State roots of 100,000 records: the commitment alone over records held in
// memory, and the current and as-of roots of a database, which also read
// every document back.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "engine/root.h"

namespace {

using kelm::db::Db;
namespace json = kelm::json;
namespace root = kelm::root;

constexpr uint64_t kRecords = 100'000;

// The result depends on `i` alone, so the records held in memory and those in the database carry
// the same documents. For i = 100 the name is "user100", the age 100 % 90 = 10 and the score 25.0.
json::value record_doc(uint64_t i) {
  json::object o;
  o["name"] = "user" + std::to_string(i);
  o["age"] = i % 90;
  o["score"] = static_cast<double>(i) * 0.25;
  o["tags"] = json::array{"a", "b"};
  return o;
}

void BM_ComputeRoot(benchmark::State& state) {
  std::vector<std::string> ids;
  std::vector<json::value> docs;
  for (uint64_t i = 0; i < kRecords; ++i) {
    ids.push_back("d" + std::to_string(i));
    docs.push_back(record_doc(i));
  }
  // Built only after `docs` is complete: the records point into that vector, and a later push_back
  // could move its elements and leave the pointers dangling.
  std::vector<root::RecordRef> records;
  for (uint64_t i = 0; i < kRecords; ++i) records.push_back({"docs", ids[i], &docs[i], {}, {}});
  for (auto _ : state) benchmark::DoNotOptimize(root::compute({"docs"}, records));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

// Filled on the first call and then shared by both database benchmarks. They call it before their
// loops, so the filling is not timed.
Db& bench_db() {
  static std::shared_ptr<Db> db = [] {
    auto d = Db::in_memory();
    constexpr uint64_t kChunk = 10'000;
    for (uint64_t start = 0; start < kRecords; start += kChunk) {
      std::vector<kelm::db::PutItem> items;
      // The end of a batch is not clamped to kRecords, so kRecords must stay a multiple of kChunk.
      // Now it gives 10 full batches; 105,000 would write 110,000 documents while the item counts
      // still said 105,000.
      for (uint64_t i = start; i < start + kChunk; ++i)
        items.push_back({"docs", "d" + std::to_string(i), record_doc(i), {}, {}, {}});
      d->put_batch(std::move(items));
    }
    return d;
  }();
  return *db;
}

void BM_CurrentStateRoot(benchmark::State& state) {
  Db& db = bench_db();
  for (auto _ : state) benchmark::DoNotOptimize(db.current_state_root());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

void BM_StateRootAsOfNewest(benchmark::State& state) {
  Db& db = bench_db();
  // The last sequence number already given out, so the as-of root covers everything bench_db
  // wrote.
  const uint64_t newest = db.next_seq() - 1;
  for (auto _ : state) benchmark::DoNotOptimize(db.state_root_as_of(newest));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

BENCHMARK(BM_ComputeRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurrentStateRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateRootAsOfNewest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

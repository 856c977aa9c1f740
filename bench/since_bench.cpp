// Paging through the whole history by sequence number the way the
// changes-since route does: for every number a lookup in the sequence map,
// for every node found an object read and its JSON form, pages of 10,000
// written out as one answer each.
//
// KELM_BENCH_NODES sets the number of nodes (default 1,000,000).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "engine/node.h"
#include "fill.h"

namespace {

using kelm::db::Db;
namespace json = kelm::json;

constexpr uint64_t kPage = 10'000;

Db& bench_db() {
  static std::shared_ptr<Db> db = [] {
    auto d = Db::in_memory();
    kelm::bench::fill_docs(*d, kelm::bench::env_count("KELM_BENCH_NODES", 1'000'000));
    return d;
  }();
  return *db;
}

// One page after `after`: the nodes' JSON written out; returns the last
// sequence number found, or `after` when none.
uint64_t one_page(const Db& db, uint64_t after, uint64_t next, std::string& out) {
  json::array nodes;
  nodes.reserve(kPage);
  uint64_t last = after;
  for (uint64_t s = after + 1; s < next && nodes.size() < kPage; ++s) {
    std::optional<std::string> h = db.get_hash_by_seq(s);
    if (!h) continue;
    kelm::store::Node node = db.store().read(*h);
    last = node.seq;
    nodes.emplace_back(kelm::store::to_json(node));
  }
  out.clear();
  json::write(out, nodes);
  return last;
}

void BM_SinceAllPages(benchmark::State& state) {
  Db& db = bench_db();
  const uint64_t next = db.next_seq();
  std::string out;
  uint64_t pages = 0;
  for (auto _ : state) {
    uint64_t after = 0;
    while (true) {
      const uint64_t last = one_page(db, after, next, out);
      ++pages;
      if (last == after || last + 1 >= next) break;
      after = last;
    }
  }
  state.counters["nodes"] = static_cast<double>(next);
  state.counters["pages"] =
      benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_SinceAllPages)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

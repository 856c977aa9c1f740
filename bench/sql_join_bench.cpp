// A join of two collections through the SQL evaluator, with the evaluator on
// for collections, beside reading the same two collections with KELMQL alone:
// the join reads the same nodes through KELMQL (making its documents of only
// the keys the statement names), so the ratio of the two figures is what the
// evaluator adds (its hash join and the result rows) against what it saves.
// Both run on one in-memory database through statement routing's entry point.
//
// KELM_BENCH_JOIN_DOCS sets the documents per collection (default 100,000).
#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "fill.h"
#include "kelmql/executor.h"
#include "pgwire/bridge.h"
#include "pgwire/route.h"

namespace {

using kelm::db::Db;

constexpr const char* kJoin =
    "SELECT o._id, o.qty, c.name, c.tier FROM orders o JOIN customers c ON o.cust = c._id";

kelm::pgwire::StmtResult run_join(const std::shared_ptr<kelm::db::Db>& db) {
  kelm::pgwire::set_sql_engine_for_collections(true);
  kelm::pgwire::Session session;
  auto r = kelm::pgwire::execute_stmt(kJoin, "bench", db, false, session);
  kelm::pgwire::set_sql_engine_for_collections(false);
  return r;
}

uint64_t join_docs() {
  return kelm::bench::env_count("KELM_BENCH_JOIN_DOCS", 100'000);
}

// orders/o<i> {"cust": "c<k>", "qty": i % 10} and customers/c<k>
// {"name": "customer <k>", "tier": k % 3}, each order naming one customer in a
// shuffled order, so that every order meets exactly one customer.
const std::shared_ptr<Db>& join_db() {
  static const std::shared_ptr<Db> db = [] {
    auto d = Db::in_memory();
    const uint64_t n = join_docs();
    std::vector<uint64_t> cust(n);
    std::iota(cust.begin(), cust.end(), uint64_t{0});
    std::mt19937_64 rng(42);
    std::shuffle(cust.begin(), cust.end(), rng);
    constexpr uint64_t kChunk = 10'000;
    for (uint64_t start = 0; start < n; start += kChunk) {
      std::vector<kelm::db::PutItem> items;
      for (uint64_t i = start; i < std::min(n, start + kChunk); ++i) {
        kelm::json::object order;
        order["cust"] = "c" + std::to_string(cust[i]);
        order["qty"] = i % 10;
        items.push_back(
            {"orders", "o" + std::to_string(i), kelm::json::value(std::move(order)), {}, {}, {}});
        kelm::json::object customer;
        customer["name"] = "customer " + std::to_string(i);
        customer["tier"] = i % 3;
        items.push_back({"customers",
                         "c" + std::to_string(i),
                         kelm::json::value(std::move(customer)),
                         {},
                         {},
                         {}});
      }
      d->put_batch(std::move(items));
    }
    // Both figures start warm: whichever runs first would otherwise pay
    // alone for filling the node cache, and for growing the heap to what its
    // rows take (fresh pages cost more than the work on them). The two reads
    // are held at once, as the KELMQL figure holds them.
    {
      auto orders = kelm::kelmql::execute(*d, "FROM orders");
      auto customers = kelm::kelmql::execute(*d, "FROM customers");
    }
    run_join(d);
    return d;
  }();
  return db;
}

size_t rows_of(const kelm::pgwire::StmtResult& r, benchmark::State& state) {
  if (const auto* e = std::get_if<kelm::pgwire::Executed>(&r)) return e->rows.size();
  state.SkipWithError("the statement failed");
  return 0;
}

void BM_EvaluatorJoin(benchmark::State& state) {
  const auto& db = join_db();
  size_t rows = 0;
  for (auto _ : state) rows = rows_of(run_join(db), state);
  if (rows != join_docs()) state.SkipWithError("the join lost or gained rows");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * join_docs()));
}

void BM_KelmqlReadBoth(benchmark::State& state) {
  const auto& db = join_db();
  size_t rows = 0;
  for (auto _ : state) {
    rows = kelm::kelmql::execute(*db, "FROM orders").size() +
           kelm::kelmql::execute(*db, "FROM customers").size();
  }
  if (rows != 2 * join_docs()) state.SkipWithError("the reads lost or gained rows");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * join_docs()));
}

}  // namespace

BENCHMARK(BM_EvaluatorJoin)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_KelmqlReadBoth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_MAIN();

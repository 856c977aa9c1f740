// The cost that live subscriptions add to a write: re-running the
// subscriptions of the written database only (a write elsewhere costs one
// lookup however many subscriptions other databases hold), and telling an
// unchanged result from a changed one by comparing rows instead of writing
// both results out.
//
// KELM_BENCH_SUBS sets the number of subscriptions on the other database
// (default 10,000).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "fill.h"
#include "kelmql/executor.h"
#include "server/config.h"
#include "server/manager.h"
#include "server/subscriptions.h"

namespace {

using kelm::db::Db;
using kelm::server::Manager;
using kelm::server::NewSubscription;

struct World {
  std::optional<Manager> manager;
  std::shared_ptr<Db> db = Db::in_memory();
  std::vector<NewSubscription> streams;  // kept open so that no entry is dropped

  World() {
    kelm::server::ServerConfig c;
    c.memory = true;
    manager.emplace(c, kelm::server::Sender(512));
    kelm::bench::fill_docs(*db, 10'000);
  }
};

World& world() {
  static World w;
  return w;
}

// A write to "a" while "b" holds KELM_BENCH_SUBS subscriptions.
void BM_NotifyBesideOtherDatabaseSubs(benchmark::State& state) {
  World& w = world();
  if (w.streams.empty()) {
    const uint64_t n = kelm::bench::env_count("KELM_BENCH_SUBS", 10'000);
    for (uint64_t i = 0; i < n; ++i)
      w.streams.push_back(kelm::server::subscribe(*w.manager, "b", *w.db, "FROM docs LIMIT 10"));
  }
  for (auto _ : state) w.manager->notify_subscribers("a", *w.db);
  state.counters["other_subs"] = static_cast<double>(w.manager->subscriptions->size());
}

// One subscription on the written database whose result stays the same.
void BM_NotifyUnchangedResult(benchmark::State& state) {
  World& w = world();
  const std::string name = "own" + std::to_string(state.range(0));
  NewSubscription s = kelm::server::subscribe(*w.manager, name, *w.db,
                                              "FROM docs LIMIT " + std::to_string(state.range(0)));
  for (auto _ : state) w.manager->notify_subscribers(name, *w.db);
  kelm::server::unsubscribe(*w.manager, name, s.id);
}

std::vector<kelm::json::value> rows_of(int64_t n) {
  return kelm::kelmql::execute(*world().db, "FROM docs LIMIT " + std::to_string(n));
}

// Telling two equal results apart: rows compared as written ...
void BM_CompareRows(benchmark::State& state) {
  const auto a = rows_of(state.range(0)), b = rows_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kelm::server::same_rows(a, b));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ... and both results written out and the texts compared.
void BM_CompareResultTexts(benchmark::State& state) {
  const auto a = rows_of(state.range(0)), b = rows_of(state.range(0));
  for (auto _ : state) {
    bool same = kelm::server::result_text(a) == kelm::server::result_text(b);
    benchmark::DoNotOptimize(same);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_NotifyBesideOtherDatabaseSubs)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NotifyUnchangedResult)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompareResultTexts)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompareRows)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// What the SQL statement path adds to the engine: translating an INSERT of
// one row and a SELECT by id, and running each through statement routing on
// an in-memory database, beside the direct Db::put and KELMQL read of the
// same documents. The wire protocol is not part of these numbers.
//
// KELM_BENCH_DOCS sets the number of documents read from (default 100,000).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "engine/db.h"
#include "fill.h"
#include "kelmql/executor.h"
#include "pgwire/route.h"
#include "pgwire/translate.h"

namespace {

using kelm::db::Db;

Db& read_db(std::shared_ptr<Db>* keep = nullptr) {
  static std::shared_ptr<Db> db = [] {
    auto d = Db::in_memory();
    kelm::bench::fill_docs(*d, kelm::bench::env_count("KELM_BENCH_DOCS", 100'000));
    return d;
  }();
  if (keep) *keep = db;
  return *db;
}

void BM_TranslateInsertOneRow(benchmark::State& state) {
  for (auto _ : state) {
    auto st =
        kelm::pgwire::translate("INSERT INTO users (_id, name, age) VALUES ('u1', 'Ann', 31)");
    benchmark::DoNotOptimize(st);
  }
}

void BM_TranslateSelectById(benchmark::State& state) {
  for (auto _ : state) {
    auto st = kelm::pgwire::translate("SELECT * FROM docs WHERE _id = 'd4242'");
    benchmark::DoNotOptimize(st);
  }
}

void BM_RouteInsertOneRow(benchmark::State& state) {
  auto db = Db::in_memory();
  kelm::pgwire::Session session;
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = kelm::pgwire::execute_stmt(
        "INSERT INTO users (_id, name, age) VALUES ('u" + std::to_string(i++) + "', 'Ann', 31)",
        "bench", db, false, session);
    benchmark::DoNotOptimize(r);
  }
}

void BM_DbPutOneRow(benchmark::State& state) {
  auto db = Db::in_memory();
  uint64_t i = 0;
  for (auto _ : state) {
    kelm::json::object doc;
    doc["name"] = "Ann";
    doc["age"] = 31;
    auto node = db->put("users", "u" + std::to_string(i++), kelm::json::value(std::move(doc)));
    benchmark::DoNotOptimize(node);
  }
}

void BM_RouteSelectById(benchmark::State& state) {
  std::shared_ptr<Db> db;
  read_db(&db);
  kelm::pgwire::Session session;
  for (auto _ : state) {
    auto r = kelm::pgwire::execute_stmt("SELECT * FROM docs WHERE _id = 'd4242'", "bench", db,
                                        false, session);
    benchmark::DoNotOptimize(r);
  }
}

void BM_KelmqlSelectById(benchmark::State& state) {
  Db& db = read_db();
  for (auto _ : state) {
    auto rows = kelm::kelmql::execute(db, "FROM docs WHERE _id = \"d4242\"");
    benchmark::DoNotOptimize(rows);
  }
}

}  // namespace

BENCHMARK(BM_TranslateInsertOneRow);
BENCHMARK(BM_TranslateSelectById);
BENCHMARK(BM_RouteInsertOneRow);
BENCHMARK(BM_DbPutOneRow);
BENCHMARK(BM_RouteSelectById);
BENCHMARK(BM_KelmqlSelectById);
BENCHMARK_MAIN();

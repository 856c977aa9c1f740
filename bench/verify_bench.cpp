// Verification of every stored object (parallel read, hash check and decode,
// listing order kept) against reading and hashing the same objects one after
// the other. The database is on disk (loose objects) under a temporary folder.
//
// KELM_BENCH_OBJECTS sets the number of objects (default 1,000,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "fill.h"

namespace {

using kelm::db::Db;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Db> db;
  std::vector<std::string> hashes;

  Fixture() {
    dir = std::filesystem::temp_directory_path() /
          ("kelm_verify_bench_" + std::to_string(::getpid()));
    db = Db::open(dir / "db");
    Db::start_cold_scan(db);
    while (!db->is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kelm::bench::fill_docs(*db, kelm::bench::env_count("KELM_BENCH_OBJECTS", 1'000'000));
    kelm::store::HashList list = db->store().all_hashes();
    while (auto h = list.next()) hashes.push_back(std::move(*h));
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyAll(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto results = f.db->store().verify_all();
    benchmark::DoNotOptimize(results);
  }
  state.counters["objects"] = static_cast<double>(f.hashes.size());
}

// The baseline: the same reads (file, hash check, decode) one after the other.
void BM_ReadAndHashSequential(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    uint64_t ok = 0;
    for (const std::string& h : f.hashes) {
      try {
        benchmark::DoNotOptimize(f.db->store().read(h));
        ++ok;
      } catch (const std::exception&) {
      }
    }
    benchmark::DoNotOptimize(ok);
  }
  state.counters["objects"] = static_cast<double>(f.hashes.size());
}

}  // namespace

BENCHMARK(BM_VerifyAll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAndHashSequential)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

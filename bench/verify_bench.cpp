// Verification of every stored object (parallel read, hash check and decode,
// listing order kept, the id index's names checked) next to the limit on
// this machine: reading the same files and hashing every object in them, in
// parallel, with nothing else done. Both read the files (from the page
// cache: the set-up has just written them), never the node cache. Stores of
// loose objects and of segment files, on disk under a temporary folder;
// beside them, the loose files read and hashed the plain way, by threads
// that share one file table.
//
// KELM_BENCH_OBJECTS sets the number of objects (default 1,000,000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "engine/db.h"
#include "fill.h"

namespace {

namespace fs = std::filesystem;
using kelm::db::Db;

struct Fixture {
  kelm::bench::ScratchDir tmp;
  std::shared_ptr<Db> db;
  std::vector<fs::path> files;

  explicit Fixture(bool segments) {
    kelm::db::Options options;
    options.segments = segments;
    db = Db::open(tmp.path() / "db", options);
    Db::start_cold_scan(db);
    while (!db->is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kelm::bench::fill_docs(*db, kelm::bench::env_count("KELM_BENCH_OBJECTS", 1'000'000));
    files = kelm::bench::stored_files(tmp.path() / "db" / "objects", segments);
    // The fill settles before any figure runs: otherwise the leaves' flush
    // and the kernel's write-back of a million new files run during the
    // first figure only.
    db->try_flush_all();
    ::sync();
  }
};

// The fixtures are closed at the end of main, while the pools they use run.
std::map<bool, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<bool, std::unique_ptr<Fixture>> all;
  return all;
}

Fixture& fixture(bool segments) {
  std::unique_ptr<Fixture>& slot = fixtures()[segments];
  if (!slot) slot = std::make_unique<Fixture>(segments);
  return *slot;
}

void BM_VerifyAll(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0);
  size_t objects = 0;
  for (auto _ : state) {
    auto results = f.db->verify_all();
    objects = results.size();
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(objects));
}

// The store's own pass, without the id index's names.
void BM_StoreVerifyAll(benchmark::State& state) {
  Fixture& f = fixture(state.range(0) != 0);
  for (auto _ : state) {
    auto results = f.db->store().verify_all();
    benchmark::DoNotOptimize(results);
  }
}

void BM_ReadAndHash(benchmark::State& state) {
  const bool segments = state.range(0) != 0;
  Fixture& f = fixture(segments);
  uint64_t objects = 0;
  for (auto _ : state) {
    objects = kelm::bench::hash_stored_files(f.files, segments);
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(objects));
}

void Backends(benchmark::internal::Benchmark* b) {
  b->ArgName("segments")->Arg(0)->Arg(1);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

// The loose files read and hashed by the task pool's threads, which share
// the process's file table: how far the limit above is from a plain reader.
void BM_ReadAndHashSharedTable(benchmark::State& state) {
  Fixture& f = fixture(false);
  uint64_t objects = 0;
  for (auto _ : state) {
    objects = kelm::bench::hash_stored_files(f.files, false, true);
    benchmark::DoNotOptimize(objects);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(objects));
}

BENCHMARK(BM_VerifyAll)->Apply(Backends);
BENCHMARK(BM_StoreVerifyAll)->Apply(Backends);
BENCHMARK(BM_ReadAndHash)->Apply(Backends);
BENCHMARK(BM_ReadAndHashSharedTable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtures().clear();
  return 0;
}

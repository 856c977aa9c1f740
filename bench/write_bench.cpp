// Write-path throughput: single puts from 1 and 8 threads into one database,
// and batches of 1,000 documents, for the memory, loose-file and segment back
// ends. On disk the manifest ticker runs as it would in the daemon.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"

namespace {

using kelm::db::Db;
using kelm::db::PutItem;

// The values serve as benchmark arguments and as indexes into kBackendName, so they must stay
// dense from 0 and in the order of that array.
enum Backend { kMemory = 0, kLoose = 1, kSegments = 2 };
const char* const kBackendName[] = {"memory", "loose", "segments"};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Db> db;

  explicit Fixture(int backend) {
    if (backend == kMemory) {
      db = Db::in_memory();
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelm-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl itself, so it needs a writable buffer, and
    // tmpl holds the real directory name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    kelm::db::Options options;
    options.segments = backend == kSegments;
    db = Db::open(dir / "db", options);
    Db::start_cold_scan(db);
    Db::start_manifest_ticker(db);
  }
  ~Fixture() {
    // Must come before remove_all, or that flush would write into a directory already deleted.
    db.reset();  // the release flush writes the id-index leaves
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

kelm::json::value document(int64_t i) {
  return kelm::json::object{
      {"name", "Ann Example"}, {"age", i % 90}, {"email", "ann@example.org"}, {"score", 12.5}};
}

// Shared by the threads of one BM_Put run. Thread 0 creates it before the timed loop and deletes
// it after; the library makes threads wait for each other at both ends of the loop, so the others
// must touch it only inside.
Fixture* g_fixture = nullptr;

void BM_Put(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) g_fixture = new Fixture(backend);
  // Keeps ids distinct across threads: thread 3 writes t3-0, t3-1 and so on.
  const std::string prefix = "t" + std::to_string(state.thread_index()) + "-";
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_fixture->db->put("users", prefix + std::to_string(i), document(i)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.SetLabel(kBackendName[backend]);
    delete g_fixture;
    g_fixture = nullptr;
  }
}
BENCHMARK(BM_Put)->DenseRange(kMemory, kSegments)->Threads(1)->Threads(8)->UseRealTime();

void BM_PutBatch1000(benchmark::State& state) {
  const int backend = static_cast<int>(state.range(0));
  Fixture fx(backend);
  int64_t next = 0;
  for (auto _ : state) {
    // Building the documents stays out of the measured time, unlike in BM_Put. `next` runs on
    // across iterations, so the second batch inserts u1000 to u1999 instead of overwriting the
    // first.
    state.PauseTiming();
    std::vector<PutItem> items;
    items.reserve(1000);
    for (int k = 0; k < 1000; ++k, ++next)
      items.push_back(PutItem{"users", "u" + std::to_string(next), document(next)});
    state.ResumeTiming();
    benchmark::DoNotOptimize(fx.db->put_batch(std::move(items)));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel(kBackendName[backend]);
}
BENCHMARK(BM_PutBatch1000)->DenseRange(kMemory, kSegments)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

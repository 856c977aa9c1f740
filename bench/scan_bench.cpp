// Cold-scan time for stores of small objects, loose and in segment files,
// next to the physical limit on this machine: reading the same bytes and
// hashing every object, in parallel, with nothing else done.
//
// Both run with the files in the page cache (the set-up has just written
// them). The scan runs with a complete id index, so it measures the scan
// itself, not the one-time index rebuild. Set KELM_SCAN_BENCH_MAX to skip
// store sizes above it (the 1,000,000-object loose store takes minutes to
// build).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/db.h"
#include "engine/manifest.h"
#include "engine/scan.h"
#include "fill.h"

namespace {

namespace fs = std::filesystem;
using kelm::bench::ScratchDir;
using kelm::db::Db;

// Standard error off for the length of a scope: the scan's progress lines
// would interleave with the benchmark's report.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// One prepared database folder per (back end, size), kept for the whole run.
struct Fixture {
  ScratchDir tmp;
  fs::path dir;
  uint64_t bytes = 0;
};

kelm::db::Options engine_options(bool segments) {
  kelm::db::Options o;
  o.segments = segments;
  return o;
}

Fixture& fixture(bool segments, int64_t n) {
  static std::map<std::pair<bool, int64_t>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{segments, n}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  slot->dir = slot->tmp.path() / "db";
  QuietStderr quiet;
  {
    auto db = Db::open(slot->dir, engine_options(segments));
    std::atomic<uint64_t> bytes{0};
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, n), [&](const tbb::blocked_range<int64_t>& r) {
      for (int64_t i = r.begin(); i != r.end(); ++i) {
        kelm::store::Node node;
        node.id = "doc-" + std::to_string(i);
        node.coll = "bench";
        node.seq = static_cast<uint64_t>(i);
        node.data = kelm::json::parse(R"({"name":"someone","age":42,"tags":["a","b"]})");
        node.ts = 1765650000.25;
        bytes += kelm::store::encode_body(node).size();
        db->store().write(node);
      }
    });
    slot->bytes = bytes;
    // The first scan also rebuilds the empty id index; later ones do not.
    kelm::scan::run(*db);
  }
  return *slot;
}

bool above_limit(benchmark::State& state, int64_t n) {
  const char* max = std::getenv("KELM_SCAN_BENCH_MAX");
  if (max == nullptr || n <= std::atoll(max)) return false;
  state.SkipWithError("above KELM_SCAN_BENCH_MAX");
  return true;
}

void BM_ColdScan(benchmark::State& state) {
  bool segments = state.range(0) != 0;
  int64_t n = state.range(1);
  if (above_limit(state, n)) return;
  Fixture& f = fixture(segments, n);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(f.dir / kelm::manifest::kFile);
    std::shared_ptr<Db> db;
    {
      QuietStderr quiet;
      db = Db::open(f.dir, engine_options(segments));
    }
    state.ResumeTiming();
    {
      QuietStderr quiet;
      kelm::scan::run(*db);
    }
    state.PauseTiming();
    {
      QuietStderr quiet;
      db.reset();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes));
}

// Reads every stored byte and hashes each object, in parallel: what any scan
// must at least pay (the same limit as verification's).
void BM_ReadAndHash(benchmark::State& state) {
  bool segments = state.range(0) != 0;
  int64_t n = state.range(1);
  if (above_limit(state, n)) return;
  Fixture& f = fixture(segments, n);
  const std::vector<fs::path> files = kelm::bench::stored_files(f.dir / "objects", segments);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelm::bench::hash_stored_files(files, segments));
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.bytes));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"segments", "objects"});
  for (int64_t seg : {0, 1}) {
    for (int64_t n : {100000, 1000000}) b->Args({seg, n});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_ColdScan)->Apply(Sizes);
BENCHMARK(BM_ReadAndHash)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();

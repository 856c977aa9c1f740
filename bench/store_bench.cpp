// Object store, segment store and id-index throughput.
#include <benchmark/benchmark.h>
#include <jemalloc/jemalloc.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "engine/fsutil.h"
#include "engine/index.h"
#include "engine/node_cache.h"
#include "engine/segment.h"
#include "engine/store.h"
#include "fill.h"

namespace {

namespace fs = std::filesystem;
using kelm::bench::ScratchDir;
using kelm::store::Node;
using kelm::store::ObjectStore;

// A node whose stored body is about 200 bytes.
Node small_node(uint64_t seq) {
  // Parsed once and then copied into each node, which keeps JSON parsing out of the timed loops.
  static const kelm::json::value data = kelm::json::parse(
      R"({"name":"Ann Example","age":30,"email":"ann@example.org","tags":["a","b"],"score":12.5})");
  Node n;
  n.id = "user-" + std::to_string(seq);
  n.coll = "users";
  n.seq = seq;
  n.data = data;
  n.ts = 1765650000.25;
  return n;
}

void BM_EncodeHash(benchmark::State& state) {
  Node n = small_node(1);
  std::string body;
  for (auto _ : state) {
    body.clear();
    kelm::store::encode_body(body, n);
    benchmark::DoNotOptimize(kelm::store::blake2b(body));
  }
  // The label reads the body left by the last iteration, hence the buffer declared outside the
  // loop.
  state.SetLabel(std::to_string(body.size()) + " bytes");
}
BENCHMARK(BM_EncodeHash);

// Encode + hash + write per node, then read + verify + decode per node.
void write_nodes(benchmark::State& state, const ObjectStore& s) {
  uint64_t seq = 0;
  for (auto _ : state) {
    // A rising seq changes both id and body, so no write repeats an earlier object of the run.
    // Building the node is part of the measured time.
    Node n = small_node(seq++);
    benchmark::DoNotOptimize(s.write(n));
  }
  state.SetItemsProcessed(state.iterations());
}

// Stores 1,000 nodes before the timed loop starts, then reads them back in the order written,
// going from hash 999 to hash 0 again.
void read_nodes(benchmark::State& state, const ObjectStore& s) {
  std::vector<std::string> hashes;
  for (uint64_t i = 0; i < 1000; ++i) {
    Node n = small_node(i);
    hashes.push_back(s.write(n));
  }
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.read(hashes[i++ % hashes.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteMemory(benchmark::State& state) {
  // The temporary store lives until write_nodes returns, so passing it by const reference is
  // valid.
  write_nodes(state, ObjectStore::in_memory());
}
void BM_ReadMemory(benchmark::State& state) {
  read_nodes(state, ObjectStore::in_memory());
}
void BM_WriteLoose(benchmark::State& state) {
  // Declared before the store so that it is destroyed after it; the folder has to outlast whatever
  // writes into it.
  ScratchDir d;
  write_nodes(state, ObjectStore(d.path() / "objects", nullptr, std::nullopt));
}
void BM_ReadLoose(benchmark::State& state) {
  ScratchDir d;
  read_nodes(state, ObjectStore(d.path() / "objects", nullptr, std::nullopt));
}
void BM_WriteSegments(benchmark::State& state) {
  ScratchDir d;
  auto seg = kelm::segment::SegmentStore::open(d.path() / "objects",
                                               {kelm::segment::kMaxSegmentBytes, true});
  // The segment store and the object store are given the same folder and must stay in step.
  write_nodes(state, ObjectStore(d.path() / "objects", seg, std::nullopt));
}
void BM_ReadSegments(benchmark::State& state) {
  ScratchDir d;
  auto seg = kelm::segment::SegmentStore::open(d.path() / "objects",
                                               {kelm::segment::kMaxSegmentBytes, true});
  read_nodes(state, ObjectStore(d.path() / "objects", seg, std::nullopt));
}
void BM_WriteSealedLoose(benchmark::State& state) {
  ScratchDir d;
  kelm::seal::MasterKey k{};
  // The key is derived while the arguments are evaluated, before the timed loop, so the gap to
  // BM_WriteLoose is the cost per write and not that of the derivation.
  write_nodes(state,
              ObjectStore(d.path() / "objects", nullptr, kelm::store::Dek::from_tmk(k, "db")));
}
BENCHMARK(BM_WriteMemory);
BENCHMARK(BM_ReadMemory);
// A fixed count bounds how many objects land on disk, where the library would otherwise pick its
// own.
BENCHMARK(BM_WriteLoose)->Iterations(20000);
BENCHMARK(BM_ReadLoose);
BENCHMARK(BM_WriteSegments);
BENCHMARK(BM_ReadSegments);
BENCHMARK(BM_WriteSealedLoose)->Iterations(20000);

// Segment appends of ~200-byte objects from 1 and from 8 writer threads.
void BM_SegmentAppend(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  constexpr int kPerWriter = 20000;
  std::vector<std::vector<std::pair<std::string, std::string>>> objs(writers);
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      // Each writer gets its own range of seq: writer 0 has 0 to 19,999, writer 1 starts at
      // 20,000. No two threads append the same object. Encoding and hashing happen here, so the
      // timed part is the append.
      std::string p = kelm::store::encode_body(small_node(uint64_t(w) * kPerWriter + i));
      // The hash is computed before emplace_back runs, and std::move is only a cast, so p is still
      // whole when it is hashed.
      objs[w].emplace_back(kelm::store::blake2b(p), std::move(p));
    }
  }
  for (auto _ : state) {
    // Each iteration starts from an empty store; creating and opening it is not timed.
    state.PauseTiming();
    auto d = std::make_unique<ScratchDir>();
    auto seg = kelm::segment::SegmentStore::open(d->path() / "objects",
                                                 {kelm::segment::kMaxSegmentBytes, true});
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      // w is captured by value because the loop changes it while threads run. The rest is captured
      // by reference, which holds because all threads are joined below.
      threads.emplace_back([&, w] {
        for (const auto& [h, p] : objs[w]) seg->append(h, p);
      });
    }
    for (auto& t : threads) t.join();
    state.PauseTiming();
    // The store is released before its folder is removed, both off the clock.
    seg.reset();
    d.reset();
    state.ResumeTiming();
  }
  // One iteration counts 20,000 items with one writer and 160,000 with eight.
  state.SetItemsProcessed(state.iterations() * writers * kPerWriter);
}
// Wall time is used because the appends run on other threads, whose CPU time the main thread's
// clock would miss.
BENCHMARK(BM_SegmentAppend)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Random reads (read + hash check) from a filled segment.
void BM_SegmentRandomRead(benchmark::State& state) {
  ScratchDir d;
  auto seg = kelm::segment::SegmentStore::open(d.path() / "objects",
                                               {kelm::segment::kMaxSegmentBytes, true});
  std::vector<std::string> hashes;
  for (uint64_t i = 0; i < 50000; ++i) {
    std::string p = kelm::store::encode_body(small_node(i));
    hashes.push_back(kelm::store::blake2b(p));
    seg->append(hashes.back(), p);
  }
  // An xorshift generator: its state must start nonzero, or it would yield zero forever. The fixed
  // start repeats the same read order in every run.
  uint64_t x = 88172645463325252ull;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::string& h = hashes[x % hashes.size()];
    // The lookup is timed along with the read. Dereferencing its result relies on every hash
    // having been appended above.
    benchmark::DoNotOptimize(seg->read(h, *seg->find(h)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SegmentRandomRead);

// Opening a store whose active segment holds 200k records of ~200 bytes: the
// recovery pass reads and hashes the whole data file.
void BM_SegmentOpen(benchmark::State& state) {
  ScratchDir d;
  const fs::path segs = d.path() / "objects" / "segments";
  fs::create_directories(segs);
  std::string data;
  for (uint64_t i = 0; i < 200000; ++i) {
    std::string p = kelm::store::encode_body(small_node(i));
    const uint32_t len = static_cast<uint32_t>(p.size());
    // Writes the record layout by hand: a four-byte length, lowest byte first, then the body. A
    // length of 300 becomes 2C 01 00 00. This must match what SegmentStore::open expects to find.
    for (int b = 0; b < 4; ++b) data.push_back(static_cast<char>(len >> (8 * b)));
    data += p;
  }
  kelm::fsutil::write_file(segs / kelm::segment::data_file_name(0), data);
  for (auto _ : state) {
    // The store is closed at the end of each iteration, so the next one opens the same file
    // afresh.
    auto seg = kelm::segment::SegmentStore::open(d.path() / "objects",
                                                 {kelm::segment::kMaxSegmentBytes, true});
    benchmark::DoNotOptimize(seg->active_size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_SegmentOpen)->Unit(benchmark::kMillisecond);

// Id-index set + flush: a batch of sets, then one parallel flush.
void BM_IdIndexSetFlush(benchmark::State& state) {
  ScratchDir d;
  auto idx = kelm::index::IdIndex::open(d.path());
  const int batch = static_cast<int>(state.range(0));
  const std::string hash(64, 'a');
  uint64_t n = 0;
  for (auto _ : state) {
    // Ids wrap after 100,000: with a batch of 1,000, the first 100 iterations add new ids and
    // later ones set existing ids again.
    for (int i = 0; i < batch; ++i) idx.set("users", "doc-" + std::to_string(n++ % 100000), hash);
    idx.try_flush_write_buf();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IdIndexSetFlush)->Arg(1000)->UseRealTime();

// Memory per document of the in-memory id map and of the node cache, from
// the allocator's count of bytes in use: 100,000 ids ("user-<n>", a hash of
// 64 hex digits each), then the same number of ~200-byte nodes cached.
size_t heap_in_use() {
  // Blocks a thread's cache holds would count as in use: hand them back, then
  // refresh the counters, which jemalloc only reads at a new epoch.
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0;
  len = sizeof(allocated);
  // If the counter can't be read the result is 0, and the callers then report 0 bytes per
  // document.
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
  return allocated;
}

void BM_IdMapBytesPerDoc(benchmark::State& state) {
  constexpr size_t kDocs = 100000;
  const std::string hash(64, 'a');
  double per_doc = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    auto idx = kelm::index::IdIndex::in_memory();
    for (size_t i = 0; i < kDocs; ++i) idx.set("users", "user-" + std::to_string(i), hash);
    // Must be read while idx is still alive, or the memory being measured would already be freed.
    per_doc = static_cast<double>(heap_in_use() - before) / kDocs;
  }
  state.counters["bytes_per_doc"] = per_doc;
}
BENCHMARK(BM_IdMapBytesPerDoc)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NodeCacheBytesPerDoc(benchmark::State& state) {
  constexpr size_t kDocs = 100000;
  double per_doc = 0, estimated = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    // 16 GiB, about 171 KB for each of the 100,000 nodes, far more than they need. The size_t cast
    // matters, as shifting a 32-bit int by 34 is undefined.
    kelm::store::NodeCache cache(size_t{1} << 34);
    for (size_t i = 0; i < kDocs; ++i) {
      auto n = std::make_shared<Node>(small_node(i));
      // Hashing the id gives each node its own hash without encoding a body.
      n->hash = kelm::store::blake2b(n->id);
      // Computed before the call, since n is moved from there and the order of evaluating
      // arguments is not fixed.
      const size_t bytes = kelm::store::NodeCache::entry_bytes(*n);
      cache.put(std::move(n), bytes);
    }
    per_doc = static_cast<double>(heap_in_use() - before) / kDocs;
    // The cache's own estimate, reported beside the allocator's figure to show how far the two
    // differ.
    estimated = static_cast<double>(cache.used()) / kDocs;
  }
  state.counters["bytes_per_doc"] = per_doc;
  state.counters["estimated_per_doc"] = estimated;
}
BENCHMARK(BM_NodeCacheBytesPerDoc)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

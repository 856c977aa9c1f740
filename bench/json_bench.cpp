// Encoding and parsing of a node-sized document (about 200 bytes), the work
// done for every stored node and every HTTP answer.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "engine/node.h"

namespace {

// Adjacent raw literals join into one line of JSON. The `\t` in the note stays a backslash and a
// letter here, so each parse has an escape to decode. The text goes to both json::parse and
// store::decode_body, so an edit must keep it readable as a node body.
const std::string kDoc =
    R"({"id":"user-000042","coll":"users","seq":123456,"data":{"name":"Ann Example",)"
    R"("age":30,"score":97.25,"tags":["admin","beta"],)"
    R"("note":"tab\there"},"prev":null,"caused_by":[],"ts":1765650000.25,)"
    R"("valid_from":null,"valid_to":null})";

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    kelm::json::value v = kelm::json::parse(kDoc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDoc.size()));
}
BENCHMARK(BM_Parse);

void BM_Encode(benchmark::State& state) {
  const kelm::json::value v = kelm::json::parse(kDoc);
  // Declared outside the loop and only cleared inside it, so iterations can reuse the buffer
  // already grown instead of timing its growth.
  std::string out;
  for (auto _ : state) {
    out.clear();
    kelm::json::write(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDoc.size()));
}
BENCHMARK(BM_Encode);

void BM_DecodeNodeBody(benchmark::State& state) {
  for (auto _ : state) {
    kelm::store::Node n = kelm::store::decode_body(kDoc);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDoc.size()));
}
BENCHMARK(BM_DecodeNodeBody);

void BM_EncodeNodeBody(benchmark::State& state) {
  // Decoded once before the loop, which leaves only the encoding in the measured time.
  const kelm::store::Node n = kelm::store::decode_body(kDoc);
  std::string out;
  for (auto _ : state) {
    out.clear();
    kelm::store::encode_body(out, n);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts bytes of kDoc, not of `out`, which puts it on the same scale as
  // BM_DecodeNodeBody.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDoc.size()));
}
BENCHMARK(BM_EncodeNodeBody);

void BM_WriteDouble(benchmark::State& state) {
  std::string out;
  double d = 1765650000.25;
  for (auto _ : state) {
    out.clear();
    kelm::json::write_double(out, d);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteDouble);

}  // namespace

BENCHMARK_MAIN();

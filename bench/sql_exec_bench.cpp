// The SELECT executor against plain loops over the same documents: GROUP BY of
// 1,000,000 rows into 1,000 groups, ORDER BY with LIMIT 10 over 1,000,000
// rows, and an equality join of 100,000 x 100,000 rows (hash join) against a
// sort-merge lower bound. Every case makes its documents as it reads them, in
// the SQL run and in its plain loop alike, so the ratio of the two is the
// executor's own cost. The join's EXPLAIN ANALYZE lines go to standard error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <numeric>
#include <random>
#include <unordered_map>

#include "common/json.h"
#include "sql/parser.h"
#include "sql/select.h"

namespace {

using kelm::sqlselect::Value;

// Documents {key: f(i), "v": i} for i in [0, n), made on demand.
struct Gen final : kelm::sqlselect::Relation {
  std::string key;
  const std::vector<uint64_t>* keys;
  uint64_t i = 0;
  std::optional<Value> next_row() override {
    if (i == keys->size()) return std::nullopt;
    boost::json::object o;
    o.emplace(key, (*keys)[i]);
    o.emplace("v", i);
    ++i;
    return Value(std::move(o));
  }
  std::optional<uint64_t> size_hint() const override { return keys->size(); }
};

class GenResolver : public kelm::sqlselect::RelationResolver {
 public:
  void add(std::string name, std::string key, std::vector<uint64_t> keys) {
    tables_[std::move(name)] = {std::move(key), std::move(keys)};
  }
  std::unique_ptr<kelm::sqlselect::Relation> resolve(const std::string& name) override {
    auto it = tables_.find(name);
    if (it == tables_.end()) return nullptr;
    auto g = std::make_unique<Gen>();
    g->key = it->second.first;
    g->keys = &it->second.second;
    return g;
  }
  // The same documents for the plain loops.
  Gen open(const std::string& name) {
    Gen g;
    g.key = tables_[name].first;
    g.keys = &tables_[name].second;
    return g;
  }

 private:
  std::unordered_map<std::string, std::pair<std::string, std::vector<uint64_t>>> tables_;
};

std::vector<uint64_t> modulo(uint64_t n, uint64_t m) {
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = i % m;
  return v;
}

std::vector<uint64_t> shuffled(uint64_t n, uint64_t seed) {
  std::vector<uint64_t> v(n);
  std::iota(v.begin(), v.end(), uint64_t{0});
  std::mt19937_64 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

size_t run_sql(GenResolver& r, const kelm::sqlselect::Select& s) {
  return kelm::sqlselect::execute_inner(s, &r, nullptr).rows.size();
}

void BM_GroupBy_Sql(benchmark::State& state) {
  GenResolver r;
  r.add("t", "g", modulo(1000000, 1000));
  auto s = kelm::sqlselect::parse("SELECT g, count(*), sum(v) FROM t GROUP BY g");
  for (auto _ : state) benchmark::DoNotOptimize(run_sql(r, s));
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_GroupBy_Sql)->Unit(benchmark::kMillisecond);

void BM_GroupBy_Loop(benchmark::State& state) {
  GenResolver r;
  r.add("t", "g", modulo(1000000, 1000));
  for (auto _ : state) {
    Gen g = r.open("t");
    std::unordered_map<uint64_t, std::pair<uint64_t, double>> groups;
    while (auto d = g.next_row()) {
      const auto& o = d->get_object();
      auto& e = groups[o.at("g").to_number<uint64_t>()];
      ++e.first;
      e.second += o.at("v").to_number<double>();
    }
    benchmark::DoNotOptimize(groups.size());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_GroupBy_Loop)->Unit(benchmark::kMillisecond);

void BM_OrderByLimit_Sql(benchmark::State& state) {
  GenResolver r;
  r.add("t", "k", shuffled(1000000, 7));
  auto s = kelm::sqlselect::parse("SELECT k, v FROM t ORDER BY k DESC LIMIT 10");
  for (auto _ : state) benchmark::DoNotOptimize(run_sql(r, s));
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_OrderByLimit_Sql)->Unit(benchmark::kMillisecond);

void BM_OrderByLimit_Loop(benchmark::State& state) {
  GenResolver r;
  r.add("t", "k", shuffled(1000000, 7));
  for (auto _ : state) {
    // The ten largest keys so far, in a min-heap of (key, document).
    Gen g = r.open("t");
    std::vector<std::pair<double, Value>> top;
    auto greater = [](const auto& a, const auto& b) { return a.first > b.first; };
    while (auto d = g.next_row()) {
      double k = d->get_object().at("k").to_number<double>();
      if (top.size() < 10) {
        top.emplace_back(k, std::move(*d));
        std::push_heap(top.begin(), top.end(), greater);
      } else if (k > top.front().first) {
        std::pop_heap(top.begin(), top.end(), greater);
        top.back() = {k, std::move(*d)};
        std::push_heap(top.begin(), top.end(), greater);
      }
    }
    std::sort_heap(top.begin(), top.end(), greater);
    benchmark::DoNotOptimize(top.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_OrderByLimit_Loop)->Unit(benchmark::kMillisecond);

void BM_HashJoin_Sql(benchmark::State& state) {
  GenResolver r;
  r.add("a", "id", shuffled(100000, 1));
  r.add("b", "aid", shuffled(100000, 2));
  auto s = kelm::sqlselect::parse("SELECT count(*) FROM a JOIN b ON a.id = b.aid");
  {
    auto out = kelm::sqlselect::execute_inner(s, &r, nullptr);
    static bool shown = false;
    if (!shown) {
      shown = true;
      for (const auto& l : kelm::sqlplan::explain_lines(out.plan)) std::cerr << l << '\n';
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_sql(r, s));
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_HashJoin_Sql)->Unit(benchmark::kMillisecond);

// A sort-merge join written out: read both sides, sort the keys, merge.
void BM_SortMerge_Loop(benchmark::State& state) {
  GenResolver r;
  r.add("a", "id", shuffled(100000, 1));
  r.add("b", "aid", shuffled(100000, 2));
  for (auto _ : state) {
    auto keys = [&](const char* name, const char* key) {
      Gen g = r.open(name);
      std::vector<uint64_t> k;
      k.reserve(100000);
      while (auto d = g.next_row()) k.push_back(d->get_object().at(key).to_number<uint64_t>());
      std::sort(k.begin(), k.end());
      return k;
    };
    std::vector<uint64_t> a = keys("a", "id"), b = keys("b", "aid");
    size_t i = 0, j = 0, n = 0;
    while (i < a.size() && j < b.size()) {
      if (a[i] < b[j]) {
        ++i;
      } else if (b[j] < a[i]) {
        ++j;
      } else {
        ++n;
        ++i;
        ++j;
      }
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_SortMerge_Loop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

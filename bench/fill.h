// Shared set-up of the engine benchmarks: a count taken from the environment
// and a collection filled with that many small documents in batches.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/db.h"

namespace kelm::bench {

// The count in environment variable `var`, or `dflt` when unset or empty.
inline uint64_t env_count(const char* var, uint64_t dflt) {
  const char* env = std::getenv(var);
  if (env && *env) return std::strtoull(env, nullptr, 10);
  return dflt;
}

// Writes documents docs/d0 .. docs/d<n-1>, 10,000 per batch: {"n": i,
// "name": "user<i>"} plus what `extra(i, doc)` adds.
inline void fill_docs(db::Db& db, uint64_t n,
                      const std::function<void(uint64_t, json::object&)>& extra = {}) {
  constexpr uint64_t kChunk = 10'000;
  for (uint64_t start = 0; start < n; start += kChunk) {
    std::vector<db::PutItem> items;
    items.reserve(kChunk);
    for (uint64_t i = start; i < std::min(n, start + kChunk); ++i) {
      json::object data;
      data["n"] = i;
      data["name"] = "user" + std::to_string(i);
      if (extra) extra(i, data);
      items.push_back({"docs", "d" + std::to_string(i), json::value(std::move(data)), {}, {}, {}});
    }
    db.put_batch(std::move(items));
  }
}

// A folder under the temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelm-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Spread, repeatable prices in [0, kPriceRange) for the index benchmarks.
inline constexpr uint64_t kPriceRange = 100'000;
inline uint64_t price_of(uint64_t i) {
  return (i * 7919) % kPriceRange;
}

}  // namespace kelm::bench

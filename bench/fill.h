// Shared set-up of the engine benchmarks: a count taken from the environment,
// a collection filled with that many small documents in batches, and the
// read-and-hash limit that passes over stored objects are measured against.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "engine/db.h"
#include "engine/fsutil.h"
#include "engine/own_files.h"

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

// The files that hold the objects of the store in `objects_dir`: segment data
// files, or the loose object files.
inline std::vector<std::filesystem::path> stored_files(const std::filesystem::path& objects_dir,
                                                       bool segments) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(objects_dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (segments ? name.ends_with(".dat") : !name.ends_with(".tmp")) files.push_back(e.path());
  }
  return files;
}

// Reads `files` (from stored_files) from the file system and hashes every
// object in them, in parallel: what any pass over the stored objects must at
// least pay. Returns how many objects it hashed.
//
// A loose file is one object. The files are read on threads with file tables
// of their own, each through a handle on its folder: with every thread
// opening and closing files in one shared table, that table's lock and not
// the reads would set the pace. With `shared_table` they are read, each by
// its path, on the task pool's threads, which share the process's table.
//
// A segment data file, a run of records (a 4-byte little-endian length, then
// the object), is read in parallel pieces, its records found by their
// lengths, and the records hashed in parallel.
inline uint64_t hash_stored_files(const std::vector<std::filesystem::path>& files, bool segments,
                                  bool shared_table = false) {
  std::atomic<uint64_t> hashed{0};
  if (!segments && shared_table) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) {
                          (void)crypto::blake2b512_32(fsutil::read_file(files[i]));
                          ++hashed;
                        }
                      });
    return hashed;
  }
  if (!segments) {
    fsutil::for_each_with_own_files(files.size(), 128, [&](size_t begin, size_t end) {
      std::string bytes;
      std::string folder_path;
      fsutil::Fd folder;
      uint64_t done = 0;
      for (size_t i = begin; i != end; ++i) {
        const std::string& path = files[i].native();
        const size_t slash = path.rfind('/');
        if (!folder || std::string_view(path).substr(0, slash) != folder_path) {
          folder_path.assign(path, 0, slash);
          folder = fsutil::try_open(folder_path, O_RDONLY | O_DIRECTORY);
        }
        if (!fsutil::try_read_file_at(folder.get(), path.c_str() + slash + 1, bytes))
          throw std::runtime_error("cannot read " + path);
        (void)crypto::blake2b512_32(bytes);
        ++done;
      }
      hashed += done;
    });
    return hashed;
  }
  constexpr size_t kPiece = size_t{4} << 20;
  // One buffer for every call, grown as needed: a fresh one of a segment's
  // size would come from pages the allocator maps anew each time, and the
  // limit would time page faults that reading the files does not need. The
  // benchmarks call this from one thread at a time.
  static std::unique_ptr<char[]> bytes;
  static size_t capacity = 0;
  for (const std::filesystem::path& file : files) {
    fsutil::Fd fd = fsutil::open_file(file, O_RDONLY);
    const size_t size = static_cast<size_t>(std::filesystem::file_size(file));
    if (size > capacity) {
      bytes = std::make_unique_for_overwrite<char[]>(size);
      capacity = size;
    }
    tbb::parallel_for(size_t{0}, (size + kPiece - 1) / kPiece, [&](size_t piece) {
      const size_t at = piece * kPiece;
      fsutil::pread_exact(fd.get(), bytes.get() + at, std::min(kPiece, size - at), at);
    });
    std::vector<std::pair<size_t, uint32_t>> records;
    for (size_t pos = 0; pos + 4 <= size;) {
      uint32_t len = 0;
      for (int b = 0; b < 4; ++b) {
        len |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + b])) << (8 * b);
      }
      if (size - pos - 4 < len) break;
      records.emplace_back(pos + 4, len);
      pos += 4 + len;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, records.size()),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) {
                          (void)crypto::blake2b512_32(
                              std::string_view(bytes.get() + records[i].first, records[i].second));
                        }
                      });
    hashed += records.size();
  }
  return hashed;
}

// Spread, repeatable prices in [0, kPriceRange) for the index benchmarks.
inline constexpr uint64_t kPriceRange = 100'000;
inline uint64_t price_of(uint64_t i) {
  return (i * 7919) % kPriceRange;
}

}  // namespace kelm::bench

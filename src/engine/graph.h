// GraphStore: directed edges between node hashes under a relation name
// ("caused_by" and its reverse "caused_by_rev"). In a database folder each
// edge is an empty marker file graph/<from>/<relation>/<to>; a file-less
// database keeps its edges in memory and writes no file.
//
// Thread safety: the in-memory cache is a sharded map (add_edge takes a
// shard's exclusive lock, outgoing its shared lock while copying). On disk,
// creating an existing edge again is harmless, so writers need no lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/sharded_map.h"

namespace kelm::graph {

class GraphStore {
 public:
  // Edges as marker files under `root` (the folder must exist or be creatable).
  static GraphStore on_disk(std::filesystem::path root);
  static GraphStore in_memory();

  GraphStore(GraphStore&&) noexcept = default;
  GraphStore& operator=(GraphStore&&) noexcept = default;

  // Both hashes must be 64 lowercase hex digits and the relation a valid name;
  // otherwise throws and nothing is written. I/O failures throw.
  void add_edge(std::string_view from, std::string_view relation, std::string_view to) const;
  // Takes back an edge of a write that failed; best effort, never fails.
  void remove_edge(std::string_view from, std::string_view relation,
                   std::string_view to) const noexcept;
  // Targets of (from, relation), in no particular order; never fails.
  std::vector<std::string> outgoing(std::string_view from, std::string_view relation) const;

  bool is_memory() const { return cache_ != nullptr; }
  const std::filesystem::path& root() const { return root_; }

 private:
  using Cache = ShardedMap<TextPair, std::unordered_set<std::string, TextHash, TextEqual>, TextHash,
                           TextEqual>;
  GraphStore() = default;

  std::filesystem::path root_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace kelm::graph

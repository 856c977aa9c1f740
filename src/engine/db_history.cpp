// Db's reads of history: a node by its hash, a document as of a sequence
// number (through the graveyard's earlier lives), live and deleted ids, the
// history floor and the current nodes of a collection.
#include <algorithm>
#include <array>
#include <iterator>

#include "engine/db.h"
#include "engine/history.h"

namespace kelm::db {

namespace {

// Per thread, so that counting costs readers nothing shared.
thread_local uint64_t t_nodes_read = 0;

// The node under `hash` (its digits or its bytes), counted; null when it
// cannot be read.
template <class Hash>
std::shared_ptr<const store::Node> counted_shared(const store::ObjectStore& store,
                                                  const Hash& hash) {
  ++t_nodes_read;
  try {
    return store.read_shared(hash);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

uint64_t Db::nodes_read_on_this_thread() {
  return t_nodes_read;
}

std::optional<store::Node> Db::read_node(std::string_view hash) const {
  ++t_nodes_read;
  try {
    return store_.read(hash);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<const store::Node> Db::read_shared(std::string_view hash) const {
  return counted_shared(store_, hash);
}

std::shared_ptr<const store::Node> Db::read_shared(const hex::Hash32& hash) const {
  return counted_shared(store_, hash);
}

std::optional<store::Node> Db::walk_back_to(std::string_view hash, uint64_t seq) const {
  std::optional<store::Node> node = read_node(hash);
  while (node && seq < node->seq) {
    if (!node->prev) return std::nullopt;
    // Copy the hash out before the node it lives in is replaced.
    const std::string prev = std::move(*node->prev);
    node = read_node(prev);
  }
  return node;
}

std::optional<store::Node> Db::get_as_of(std::string_view coll, std::string_view id,
                                         uint64_t seq) const {
  if (std::optional<std::string> current = ids_.get(coll, id)) {
    if (std::optional<store::Node> n = walk_back_to(*current, seq)) return n;
  }
  // Not alive at `seq` on the current chain: it may have been alive then in
  // one of the lives that deletes ended, newest first. A delete at or before
  // `seq` means no earlier life can hold it.
  std::optional<std::string> graves = graveyard_.get(coll, id);
  if (!graves) return std::nullopt;
  for (std::string_view tomb_hash : tombstones(*graves)) {
    std::optional<store::Node> tomb = read_node(tomb_hash);
    if (!tomb || seq >= tomb->seq) return std::nullopt;
    if (!tomb->prev) continue;
    if (std::optional<store::Node> n = walk_back_to(*tomb->prev, seq)) return n;
  }
  return std::nullopt;
}

std::vector<std::string> Db::list_ids_including_deleted(std::string_view coll) const {
  // Both lists come sorted and free of duplicates, so a union merges them.
  std::vector<std::string> live = ids_.list_ids(coll);
  std::vector<std::string> dead = graveyard_.list_ids(coll);
  if (dead.empty()) return live;
  std::vector<std::string> out;
  out.reserve(live.size() + dead.size());
  std::set_union(std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()),
                 std::make_move_iterator(dead.begin()), std::make_move_iterator(dead.end()),
                 std::back_inserter(out));
  return out;
}

uint64_t Db::history_floor() const {
  std::optional<std::string> h = ids_.get(kMeta, kHistoryFloorId);
  if (!h) return 0;
  std::optional<store::Node> node = read_node(*h);
  return node ? floor_of(node->data) : 0;
}

std::vector<store::Node> Db::list(std::string_view coll) const {
  std::vector<index::IdIndex::Entry> entries = ids_.list_entries(coll);
  std::vector<store::Node> out;
  out.reserve(entries.size());
  std::array<char, 64> buf;
  for (const index::IdIndex::Entry& e : entries) {
    if (std::optional<store::Node> n = read_node(e.value.text(buf))) out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace kelm::db

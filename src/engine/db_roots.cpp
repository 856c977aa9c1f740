// The state roots of a database: the current one, one as of a sequence
// number, and the root records kept in `_kelm.roots`. The hashing itself is
// root.cpp's and knows nothing of Db.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "common/error.h"
#include "engine/db.h"
#include "engine/history.h"
#include "engine/root.h"

namespace kelm::db {

namespace {

// Below this many documents a collection is read on the caller's thread; the
// pool's hand-off costs more than it saves.
constexpr size_t kParallelReads = 256;

// Appends the versions of the listed ids that exist, in list order. Reads of
// a large collection run on the data-parallel pool: each is independent and
// most of the cost of a root.
template <typename Version>
void append_versions(std::vector<store::Node>& out, std::string_view coll,
                     const std::vector<std::string>& ids, const Version& version) {
  if (ids.size() < kParallelReads) {
    for (const std::string& id : ids) {
      if (std::optional<store::Node> n = version(coll, id)) out.push_back(std::move(*n));
    }
    return;
  }
  std::vector<std::optional<store::Node>> slots(ids.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size()),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i)
                        slots[i] = version(coll, ids[i]);
                    });
  for (std::optional<store::Node>& n : slots) {
    if (n) out.push_back(std::move(*n));
  }
}

// The content a state root commits to, gathered through two callbacks so that
// the current root and the root as of a sequence number walk the registry and
// the collections in exactly the same way:
//   list_ids(coll) -> ids, ascending
//   version(coll, id) -> the version to commit to, or nothing; thread-safe
template <typename ListIds, typename Version>
root::StateRoot root_of_content(const ListIds& list_ids, const Version& version) {
  std::vector<std::string> names;
  for (std::string& name : list_ids(kCollections)) {
    std::optional<store::Node> rec = version(kCollections, name);
    if (rec && !is_dropped_record(rec->data)) names.push_back(std::move(name));
  }
  std::vector<store::Node> nodes;
  for (const std::string& name : names) append_versions(nodes, name, list_ids(name), version);
  std::vector<root::RecordRef> records;
  records.reserve(nodes.size());
  for (const store::Node& n : nodes) {
    records.push_back({n.coll, n.id, &n.data, n.valid_from, n.valid_to});
  }
  return root::compute({names.begin(), names.end()}, records);
}

}  // namespace

root::StateRoot Db::current_state_root() const {
  return root_of_content(
      [this](std::string_view coll) { return ids_.list_ids(coll); },
      [this](std::string_view coll, std::string_view id) -> std::optional<store::Node> {
        std::optional<std::string> h = ids_.get(coll, id);
        if (!h) return std::nullopt;
        return read_node(*h);
      });
}

root::StateRoot Db::state_root_as_of(uint64_t seq) const {
  return root_of_content(
      [this](std::string_view coll) { return list_ids_including_deleted(coll); },
      [this, seq](std::string_view coll, std::string_view id) { return get_as_of(coll, id, seq); });
}

root::RootRecord Db::create_root_at(uint64_t seq) {
  root::RootRecord rec;
  rec.at_seq = seq;
  try {
    rec.root = state_root_as_of(seq);
  } catch (Error& e) {
    e.context(fmt::format("compute root at seq {}: {}", seq, e.message()));
    throw;
  }
  put_unchecked(kRoots, root::record_id(seq), rec.to_json());
  return rec;
}

std::vector<root::RootRecord> Db::list_roots() const {
  std::vector<root::RootRecord> out;
  for (const std::string& id : ids_.list_ids(kRoots)) {
    std::optional<std::string> h = ids_.get(kRoots, id);
    if (!h) continue;
    std::optional<store::Node> node = read_node(*h);
    if (!node) continue;
    if (std::optional<root::RootRecord> rec = root::RootRecord::from_json(node->data))
      out.push_back(std::move(*rec));
  }
  return out;
}

}  // namespace kelm::db

/*
 * Keeps directed edges either as sets in a sharded map or as empty files whose path spells out the
 * edge; whether `cache_` is set decides which. add_edge checks its arguments before either store
 * is touched, and remove_edge takes back a single edge. outgoing reads the targets from the set or
 * from the file names in one folder, so an edge carries no data beyond its three names.
 */
#include "engine/graph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/hex.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/fsutil.h"
#include "engine/names.h"

namespace kelm::graph {

namespace fs = std::filesystem;

GraphStore GraphStore::on_disk(fs::path root) {
  GraphStore g;
  g.root_ = std::move(root);
  return g;
}

GraphStore GraphStore::in_memory() {
  GraphStore g;
  // Only a label: with `cache_` set, no edge method builds a path from it.
  g.root_ = ":memory:";
  g.cache_ = std::make_shared<Cache>();
  return g;
}

void GraphStore::add_edge(std::string_view from, std::string_view relation,
                          std::string_view to) const {
  // All three become path components: refuse anything that is not a plain hash or name.
  if (!hex::is_hash64(from)) {
    throw Error(fmt::format("graph edge refused: source {} is not a node hash", quote_debug(from)));
  }
  if (!hex::is_hash64(to)) {
    throw Error(fmt::format("graph edge refused: target {} is not a node hash", quote_debug(to)));
  }
  if (!names::is_valid_name(relation)) {
    throw Error(
        fmt::format("graph edge refused: relation {} is not a valid name", quote_debug(relation)));
  }
  if (cache_) {
    // The targets form a set, so adding an edge twice leaves one.
    cache_->update(TextPair(from, relation), [&](auto& targets, bool) { targets.emplace(to); });
    return;
  }
  fs::path dir = root_;
  dir /= from;
  dir /= relation;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw os_error(ec.value());
  fs::path edge = dir / to;
  struct stat st;
  if (::stat(edge.c_str(), &st) == 0) return;
  // Without O_EXCL, a marker created by another writer since the stat is simply opened; the
  // returned Fd closes at once.
  fsutil::open_file(edge, O_WRONLY | O_CREAT, 0666);  // an empty marker
}

void GraphStore::remove_edge(std::string_view from, std::string_view relation,
                             std::string_view to) const noexcept {
  try {
    if (cache_) {
      cache_->update(TextPair(from, relation), [&](auto& targets, bool) {
        if (auto it = targets.find(to); it != targets.end()) targets.erase(it);
      });
      return;
    }
    if (!hex::is_hash64(from) || !hex::is_hash64(to) || !names::is_valid_name(relation)) return;
    fs::path edge = root_;
    edge /= from;
    edge /= relation;
    edge /= to;
    ::unlink(edge.c_str());
  } catch (...) {
  }
}

std::vector<std::string> GraphStore::outgoing(std::string_view from,
                                              std::string_view relation) const {
  std::vector<std::string> out;
  if (!hex::is_hash64(from) || !names::is_valid_name(relation)) return out;
  if (cache_) {
    cache_->visit(TextPairView(from, relation),
                  [&](const auto& targets) { out.assign(targets.begin(), targets.end()); });
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(root_ / from / relation, ec);
  // A folder that does not exist means no edge was added; other open errors also give an empty
  // list.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway keeps the targets read so far.
    if (ec) break;
    out.push_back(unicode::lossy_utf8(it->path().filename().native()));
  }
  return out;
}

}  // namespace kelm::graph

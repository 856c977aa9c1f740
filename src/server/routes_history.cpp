// The read-only history routes: the database and collection tips, changes
// since a sequence number, the scan status, the change log and the
// verification of every stored object. None of them writes or waits for the
// start-up scan.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/db.h"
#include "engine/node.h"
#include "server/manager.h"
#include "server/routes.h"

namespace kelm::server {

namespace {

constexpr uint64_t kSincePage = 10000;
constexpr uint64_t kLogLimit = 50;

json::value node_or_null(const std::optional<store::Node>& n) {
  return n ? store::to_json(*n) : json::value(nullptr);
}

// next_seq - 1, or 0 before anything was written.
uint64_t last_seq(uint64_t next) {
  return next == 0 ? 0 : next - 1;
}

}  // namespace

asio::awaitable<Response> tip_database(RequestContext& ctx) {
  auto db = co_await ctx.require_db();
  db::Position pos = db->position();
  std::optional<store::Node> tip;
  try {
    tip = db->tip();
  } catch (const std::exception&) {
    // An unreadable tip is reported as none.
  }
  json::object o;
  o.reserve(3);
  o.emplace("tip", node_or_null(tip));
  append_seq_head(o, std::move(pos));
  co_return json_response(200, o);
}

asio::awaitable<Response> tip_collection_database(RequestContext& ctx) {
  const std::string& coll = ctx.param(1);
  auto db = co_await ctx.require_db();
  db::Position pos = db->position();
  std::optional<store::Node> tip;
  try {
    tip = db->tip_collection(coll);
  } catch (const std::exception&) {
  }
  json::object o;
  o.reserve(4);
  o.emplace("coll", coll);
  o.emplace("tip", node_or_null(tip));
  append_seq_head(o, std::move(pos));
  co_return json_response(200, o);
}

asio::awaitable<Response> since_database(RequestContext& ctx) {
  auto q = ctx.query_u64({"after_seq", "limit"});
  auto db = co_await ctx.require_db();

  const uint64_t from = q[0].value_or(0);
  const uint64_t page = q[1].value_or(0) == 0 ? kSincePage : *q[1];
  // The page and the seq and head it answers with describe one instant.
  db::Position pos = db->position();
  const uint64_t next = pos.next_seq;
  const uint64_t head_seq = last_seq(next);

  json::array nodes;
  nodes.reserve(static_cast<size_t>(std::min({page, kSincePage, next > from ? next - from : 0})));
  uint64_t last = from;
  uint64_t count = 0;
  bool page_full = false;
  // The page-full test comes before the lookup: a page that fills while
  // numbers below `next` remain says there may be more, even if none of them
  // would give a node. `from` at the top of the range examines nothing.
  if (from != std::numeric_limits<uint64_t>::max()) {
    for (uint64_t s = from + 1; s < next; ++s) {
      if (count == page) {
        page_full = true;
        break;
      }
      std::optional<std::string> hash = db->get_hash_by_seq(s);
      if (!hash) continue;
      try {
        store::Node n = db->store().read(*hash);
        last = n.seq;
        nodes.emplace_back(store::to_json(n));
        ++count;
      } catch (const std::exception&) {
        // An object that does not read back is left out of the page.
      }
    }
  }
  const bool has_more = page_full || last < head_seq;

  json::object o;
  o.reserve(8);
  o.emplace("nodes", std::move(nodes));
  o.emplace("count", count);
  o.emplace("from_seq", from);
  o.emplace("to_seq", last);
  o.emplace("head_seq", head_seq);
  o.emplace("has_more", has_more);
  append_seq_head(o, std::move(pos));
  co_return json_response(200, o);
}

asio::awaitable<Response> status_database(RequestContext& ctx) {
  auto db = co_await ctx.require_db();

  const uint64_t tip_seq = last_seq(db->next_seq());
  const db::SeqMapExtent seqs = db->seq_map_extent();
  const bool ready = db->is_ready();

  json::object o;
  o.reserve(6);
  o.emplace("ok", true);
  o.emplace("scan_complete", ready);
  o.emplace("tip_seq", tip_seq);
  o.emplace("indexed_seq_min", seqs.min);
  o.emplace("indexed_seq_max", seqs.max);
  o.emplace("indexed_count", seqs.count);
  co_return json_response(200, o);
}

asio::awaitable<Response> get_log(RequestContext& ctx) {
  auto q = ctx.query_u64({"limit"});
  auto db = co_await ctx.require_db();
  const uint64_t limit = q[0].value_or(kLogLimit);

  // Only what an entry shows is kept, not the documents.
  struct Entry {
    uint64_t seq;
    std::string coll;
    std::string id;
    std::string hash;
    double ts;
  };
  std::vector<Entry> entries;
  if (limit > 0) {
    store::HashList hashes = db->store().all_hashes();
    while (std::optional<std::string> h = hashes.next()) {
      try {
        store::Node n = db->store().read(*h);
        entries.push_back({n.seq, std::move(n.coll), std::move(n.id), std::move(*h), n.ts});
      } catch (const std::exception&) {
        // Damaged, undecryptable or misnamed objects stay out of the log.
      }
    }
    // Stable: entries of equal seq keep the listing's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.seq > b.seq; });
    if (entries.size() > limit) entries.resize(static_cast<size_t>(limit));
  }

  json::array log;
  log.reserve(entries.size());
  for (Entry& e : entries) {
    json::object o;
    o.reserve(6);
    o.emplace("seq", e.seq);
    o.emplace("coll", std::move(e.coll));
    o.emplace("id", std::move(e.id));
    o.emplace("hash", std::move(e.hash));
    o.emplace("ts", std::isfinite(e.ts) ? json::value(e.ts) : json::value(nullptr));
    o.emplace("op", "put");
    log.emplace_back(std::move(o));
  }
  json::object o;
  o.reserve(3);
  o.emplace("log", std::move(log));
  append_seq_head(o, db->position());
  co_return json_response(200, o);
}

asio::awaitable<Response> verify_database(RequestContext& ctx) {
  auto db = co_await ctx.require_db();

  // The data-parallel pool does the reading; this worker waits for it.
  // A store that cannot be listed in full throws: answered 500 with the
  // reason, never as a clean pass.
  std::vector<std::pair<bool, std::string>> results = db->verify_all();
  uint64_t checked = 0;
  json::array tampered;
  for (auto& [passed, hash] : results) {
    if (passed) {
      ++checked;
    } else {
      tampered.emplace_back(json::value(std::move(hash)));
    }
  }

  json::object o;
  o.reserve(6);
  o.emplace("ok", tampered.empty());
  append_seq_head(o, db->position());
  o.emplace("tamper_evident", true);
  o.emplace("objects_checked", checked);
  o.emplace("tampered", std::move(tampered));
  co_return json_response(200, o);
}

}  // namespace kelm::server

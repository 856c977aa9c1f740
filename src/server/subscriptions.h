// Live query subscriptions: a KELMQL query registered against a database
// name whose result is re-run after writes, with an event sent on the
// subscription's channel each time the result text changes. The stream routes
// (routes_events.cpp) hand the channel's receiving side to the HTTP layer.
//
// The query is parsed once, when the subscription is made, and a write
// re-runs only the subscriptions of its own database. A new result is
// compared with the last one row by row, without writing either out; only a
// changed result is written, for its event.
//
// Thread safety: subscriptions live in Manager::subscriptions, grouped by
// database name in a sharded map. Each Subscription's `mu` is held while its
// query runs and its last rows are compared and stored, so its events go out
// in the order the results were taken and the same result is never sent twice
// in a row. No map shard lock is held while a query runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/sharded_map.h"
#include "kelmql/query.h"
#include "server/broadcast.h"

namespace kelm::db {
class Db;
}

namespace kelm::server {

class Manager;

// One live query: its text, the query parsed from it (none when the text does
// not parse: such a subscription never runs and never sends), the rows of the
// last result sent, and the sending side of its event channel (256 messages,
// and 8 MiB of text so that a client that stops reading large results is cut
// off rather than pinning memory). `mu` guards last_rows.
struct Subscription {
  std::string kelmql;
  std::optional<kelmql::Query> query;
  std::mutex mu;
  std::optional<std::vector<json::value>> last_rows;  // none until a result was sent
  Sender sender{256, size_t{8} << 20};
};

// The live subscriptions by (database name, subscription id), grouped by
// database so that one database's subscriptions are found without looking
// at any other's. Callbacks run under a shard lock and must not call back
// into the map.
class SubscriptionMap {
 public:
  using Key = std::pair<std::string, uint64_t>;
  using Entry = std::shared_ptr<Subscription>;

  void set(const Key& key, Entry sub);
  bool erase(const Key& key);
  // Erases the entry only while it is still `sub`.
  bool erase_if_same(const Key& key, const Subscription* sub);
  std::optional<Entry> get(const Key& key) const;
  bool contains(const Key& key) const { return get(key).has_value(); }
  // Whether `sub` is the entry registered under `key`.
  bool holds(const Key& key, const Subscription* sub) const;
  // The subscriptions of one database, by id.
  std::vector<std::pair<uint64_t, Entry>> of(std::string_view name) const;
  // Whether the database has any subscription.
  bool any_of(std::string_view name) const;
  size_t size() const;

 private:
  static constexpr size_t kShards = 16;
  using Ids = std::map<uint64_t, Entry>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Ids, TextHash, TextEqual> dbs;  // no empty Ids
  };
  Shard& shard(std::string_view name) { return shards_[TextHash{}(name) % kShards]; }
  const Shard& shard(std::string_view name) const { return shards_[TextHash{}(name) % kShards]; }

  std::array<Shard, kShards> shards_;
};

// Whether two results would have the same result text: the same number of
// rows, each written alike.
bool same_rows(const std::vector<json::value>& a, const std::vector<json::value>& b);

// The text two results share exactly when they hold the same rows, each
// serialised compactly: the compact JSON array of the rows, as events carry
// it.
std::string result_text(const std::vector<json::value>& rows);
// Appends the same compact JSON array of rows (the query route's `rows`).
void append_rows(std::string& out, const std::vector<json::value>& rows);

// A subscription event: {"sub_id","db","kelmql","rows","count"} and, for the
// first result of a subscription, "event":"initial". `rows_text` is a
// result_text().
std::string subscription_event(uint64_t sub_id, std::string_view db, std::string_view kelmql,
                               std::string_view rows_text, size_t count, bool initial);

struct NewSubscription {
  uint64_t id = 0;
  Receiver events;  // holds the initial event when the query ran
};

// Takes the next subscription id, registers the query under (name, id) and
// runs it once against `db`; a successful run becomes the initial event. The
// query is not checked first: one that fails is registered all the same and
// sends nothing. A write that lands while this runs is never missed and never
// overtakes the initial event: its re-run waits for the first result and then
// compares against it.
NewSubscription subscribe(Manager& manager, std::string_view name, const db::Db& db,
                          std::string kelmql);

// Removes the entry (name, id); false when there was none. Its stream ends
// once the client has received what was still held.
bool unsubscribe(Manager& manager, std::string_view name, uint64_t id);

}  // namespace kelm::server

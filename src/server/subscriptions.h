// Live query subscriptions: a KELMQL query registered against a database
// name whose result is re-run after writes, with an event sent on the
// subscription's channel each time the result text changes. The stream routes
// (routes_events.cpp) hand the channel's receiving side to the HTTP layer.
//
// Thread safety: subscriptions live in Manager::subscriptions (a sharded
// map). Each Subscription's `mu` is held while its query runs and its
// last_result is compared and stored, so its events go out in the order the
// results were taken and the same result is never sent twice in a row. No
// map shard lock is held while a query runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "server/broadcast.h"

namespace kelm::db {
class Db;
}

namespace kelm::server {

class Manager;

// The text two results share exactly when they hold the same rows, each
// serialised compactly: the compact JSON array of the rows. Never empty, so
// it differs from the empty last_result of a subscription that has sent
// nothing yet.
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

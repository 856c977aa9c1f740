/*
 * Keeps live queries by database and id, and sends their results to streams. subscribe registers
 * an entry and sends the initial rows; notify_subscribers re-runs a database's entries and sends
 * only changed results. The map is split into shards chosen by database name, each with its own
 * lock, while a subscription's own mutex orders its runs and guards last_rows. Queries run outside
 * the shard locks, so entries are checked again with holds before they are used.
 */
#include "server/subscriptions.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "kelmql/executor.h"
#include "kelmql/parser.h"
#include "server/manager.h"

namespace kelm::server {

namespace {

using Key = SubscriptionMap::Key;

// Runs the subscription's query; nothing when it does not parse or fails. A
// failing query only means that no event goes out this time.
std::optional<std::vector<json::value>> run_query(const db::Db& db, const Subscription& sub) {
  // The query is empty when its text did not parse in subscribe; such an entry stays registered
  // but never produces an event.
  if (!sub.query) return std::nullopt;
  try {
    return kelmql::execute(db, *sub.query);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The parsed form is kept in the subscription, so re-runs do not parse the text again.
std::optional<kelmql::Query> parse_once(std::string_view text) {
  try {
    return kelmql::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void SubscriptionMap::set(const Key& key, Entry sub) {
  Shard& s = shard(key.first);
  std::unique_lock lock(s.mu);
  s.dbs[key.first].insert_or_assign(key.second, std::move(sub));
}

bool SubscriptionMap::erase(const Key& key) {
  return erase_if_same(key, nullptr);
}

// A null sub matches whatever entry is under the key. Otherwise the entry must be the same object,
// so a caller holding an old one cannot remove its replacement.
bool SubscriptionMap::erase_if_same(const Key& key, const Subscription* sub) {
  Shard& s = shard(key.first);
  std::unique_lock lock(s.mu);
  auto db = s.dbs.find(key.first);
  if (db == s.dbs.end()) return false;
  auto it = db->second.find(key.second);
  if (it == db->second.end() || (sub && it->second.get() != sub)) return false;
  db->second.erase(it);
  // A database without subscriptions has no map entry; any_of relies on this when it only looks
  // for the name.
  if (db->second.empty()) s.dbs.erase(db);
  return true;
}

std::optional<SubscriptionMap::Entry> SubscriptionMap::get(const Key& key) const {
  const Shard& s = shard(key.first);
  std::shared_lock lock(s.mu);
  auto db = s.dbs.find(key.first);
  if (db == s.dbs.end()) return std::nullopt;
  auto it = db->second.find(key.second);
  if (it == db->second.end()) return std::nullopt;
  return it->second;
}

bool SubscriptionMap::holds(const Key& key, const Subscription* sub) const {
  const Shard& s = shard(key.first);
  std::shared_lock lock(s.mu);
  auto db = s.dbs.find(key.first);
  if (db == s.dbs.end()) return false;
  auto it = db->second.find(key.second);
  return it != db->second.end() && it->second.get() == sub;
}

// Copies the entries out so that the caller can run slow queries without holding the shard lock.
// The copy can be out of date as soon as it is returned.
std::vector<std::pair<uint64_t, SubscriptionMap::Entry>> SubscriptionMap::of(
    std::string_view name) const {
  std::vector<std::pair<uint64_t, Entry>> out;
  const Shard& s = shard(name);
  std::shared_lock lock(s.mu);
  auto db = s.dbs.find(name);
  if (db == s.dbs.end()) return out;
  out.assign(db->second.begin(), db->second.end());
  return out;
}

bool SubscriptionMap::any_of(std::string_view name) const {
  const Shard& s = shard(name);
  std::shared_lock lock(s.mu);
  return s.dbs.find(name) != s.dbs.end();
}

// Shards are locked one after another, so with concurrent changes the sum need not match any
// single moment.
size_t SubscriptionMap::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [name, ids] : s.dbs) n += ids.size();
  }
  return n;
}

// Rows are compared by position, so the same rows in another order count as a change.
bool same_rows(const std::vector<json::value>& a, const std::vector<json::value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!json::same_text(a[i], b[i])) return false;
  }
  return true;
}

void append_rows(std::string& out, const std::vector<json::value>& rows) {
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    json::write(out, rows[i]);
  }
  out += ']';
}

std::string result_text(const std::vector<json::value>& rows) {
  std::string out;
  append_rows(out, rows);
  return out;
}

// The rows_text is inserted as it stands and must already be a JSON array, as result_text
// produces; the name and query text are written as JSON strings here.
std::string subscription_event(uint64_t sub_id, std::string_view db, std::string_view kelmql,
                               std::string_view rows_text, size_t count, bool initial) {
  std::string out;
  out.reserve(rows_text.size() + kelmql.size() + db.size() + 80);
  out += "{\"sub_id\":";
  json::write_uint(out, sub_id);
  out += ",\"db\":";
  json::write_string(out, db);
  out += ",\"kelmql\":";
  json::write_string(out, kelmql);
  out += ",\"rows\":";
  out += rows_text;
  out += ",\"count\":";
  json::write_uint(out, count);
  if (initial) out += ",\"event\":\"initial\"";
  out += '}';
  return out;
}

NewSubscription subscribe(Manager& manager, std::string_view name, const db::Db& db,
                          std::string kelmql) {
  NewSubscription out;
  out.id = manager.next_sub_id->fetch_add(1);
  auto sub = std::make_shared<Subscription>();
  // Parsing must come before the next line, which moves the text away.
  sub->query = parse_once(kelmql);
  sub->kelmql = std::move(kelmql);
  // The receiver exists before the entry does, so a re-run never finds the
  // new subscription without a stream and drops it.
  out.events = sub->sender.subscribe();

  Key key(std::string(name), out.id);
  // Held from before registration until the first result is stored: a write's
  // re-run that finds the entry waits here and then compares against the
  // initial result instead of racing ahead of it.
  std::lock_guard lock(sub->mu);
  manager.subscriptions->set(key, sub);

  auto rows = run_query(db, *sub);
  // The entry stays registered after a failed first run. With last_rows still empty, the first
  // later run that succeeds is sent without a comparison.
  if (!rows) return out;
  // The subscription may have been removed while its query ran; then no initial event goes out.
  if (!manager.subscriptions->holds(key, sub.get())) return out;
  sub->sender.send(
      subscription_event(out.id, name, sub->kelmql, result_text(*rows), rows->size(), true));
  sub->last_rows = std::move(*rows);
  return out;
}

bool unsubscribe(Manager& manager, std::string_view name, uint64_t id) {
  return manager.subscriptions->erase(Key(std::string(name), id));
}

void Manager::notify_subscribers(std::string_view name, const db::Db& db) const {
  auto subs = subscriptions->of(name);
  if (subs.empty()) return;

  Key key(std::string(name), 0);
  for (auto& [id, sub] : subs) {
    key.second = id;
    // Shard locks are taken briefly inside this one and never the other way round; waiting for a
    // subscription's mutex while holding a shard lock could deadlock.
    std::lock_guard lock(sub->mu);
    if (!subscriptions->holds(key, sub.get())) continue;  // unsubscribed meanwhile
    // A subscription whose stream has gone would otherwise be re-run after
    // every write for the rest of the daemon's life.
    if (sub->sender.receiver_count() == 0) {
      // The copy in subs keeps the subscription alive after removal, so the mutex held here
      // outlives its guard.
      subscriptions->erase_if_same(key, sub.get());
      continue;
    }
    auto rows = run_query(db, *sub);
    if (!rows) continue;
    if (sub->last_rows && same_rows(*sub->last_rows, *rows)) continue;
    const bool sent = sub->sender.send(
        subscription_event(id, name, sub->kelmql, result_text(*rows), rows->size(), false));
    // Moved only after the event text has been built from the rows. A failed or unchanged run
    // leaves the previous rows in place for the next comparison.
    sub->last_rows = std::move(*rows);
    if (!sent) subscriptions->erase_if_same(key, sub.get());
  }
}

}  // namespace kelm::server

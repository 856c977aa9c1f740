#include "server/subscriptions.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "kelmql/executor.h"
#include "server/manager.h"

namespace kelm::server {

namespace {

using Key = std::pair<std::string, uint64_t>;

// Whether `sub` is still the entry registered under `key`.
bool registered(const SubscriptionMap& map, const Key& key, const Subscription* sub) {
  bool same = false;
  map.visit(key, [&](const std::shared_ptr<Subscription>& v) { same = v.get() == sub; });
  return same;
}

void forget(SubscriptionMap& map, const Key& key, const Subscription* sub) {
  map.erase_if(key, [&](const std::shared_ptr<Subscription>& v) { return v.get() == sub; });
}

// Runs the query; nothing when it fails. A failing query only means that no
// event goes out this time.
std::optional<std::vector<json::value>> run_query(const db::Db& db, std::string_view text) {
  try {
    return kelmql::execute(db, text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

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

  auto rows = run_query(db, sub->kelmql);
  if (!rows) return out;
  if (!registered(*manager.subscriptions, key, sub.get())) return out;
  sub->last_result = result_text(*rows);
  sub->sender.send(
      subscription_event(out.id, name, sub->kelmql, sub->last_result, rows->size(), true));
  return out;
}

bool unsubscribe(Manager& manager, std::string_view name, uint64_t id) {
  return manager.subscriptions->erase(Key(std::string(name), id));
}

void Manager::notify_subscribers(std::string_view name, const db::Db& db) const {
  std::vector<std::pair<uint64_t, std::shared_ptr<Subscription>>> subs;
  subscriptions->for_each([&](const Key& k, const std::shared_ptr<Subscription>& v) {
    if (k.first == name) subs.emplace_back(k.second, v);
  });
  if (subs.empty()) return;

  Key key(std::string(name), 0);
  for (auto& [id, sub] : subs) {
    key.second = id;
    std::lock_guard lock(sub->mu);
    if (!registered(*subscriptions, key, sub.get())) continue;  // unsubscribed meanwhile
    // A subscription whose stream has gone would otherwise be re-run after
    // every write for the rest of the daemon's life.
    if (sub->sender.receiver_count() == 0) {
      forget(*subscriptions, key, sub.get());
      continue;
    }
    auto rows = run_query(db, sub->kelmql);
    if (!rows) continue;
    std::string text = result_text(*rows);
    if (text == sub->last_result) continue;
    sub->last_result = std::move(text);
    if (!sub->sender.send(
            subscription_event(id, name, sub->kelmql, sub->last_result, rows->size(), false))) {
      forget(*subscriptions, key, sub.get());
    }
  }
}

}  // namespace kelm::server

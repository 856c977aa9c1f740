// The daemon's shared state: the registry of open databases by name, the
// settings needed to open more (data directory, master key, memory mode), the
// bearer token, the server event channel and the live subscriptions. Every
// request gets a clone; clones share everything but the token, which is copied.
//
// Thread safety: the registry (ManagerInner) sits behind `inner->lock`, an
// asynchronous writer-preferring reader-writer lock. It is never held across a
// co_await, while a database opens, while a folder is removed, or while a
// database is flushed outside flush_all. Creations and drops of one name are
// serialised by a per-name gate (an async lock), so a folder is never opened
// twice at once nor opened while it is being removed. Subscriptions live in a
// sharded concurrent map; the subscription id counter is an atomic.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sharded_map.h"
#include "engine/db.h"
#include "engine/seal.h"
#include "pgwire/db_resolver.h"
#include "server/broadcast.h"
#include "server/rwlock.h"
#include "server/subscriptions.h"

namespace kelm::server {

using pgwire::DbResolver;

namespace asio = boost::asio;

struct ServerConfig;

struct ManagerInner {
  std::filesystem::path data_dir;
  std::unordered_map<std::string, std::shared_ptr<db::Db>, TextHash, TextEqual> dbs;
  // Names whose folder is there but failed to open, with the reason; a name
  // leaves when an opening of it succeeds.
  std::unordered_map<std::string, std::string, TextHash, TextEqual> unopened;
  std::optional<seal::MasterKey> master_key;
  bool memory = false;
  db::Options engine;
};

class Manager {
 public:
  // The registry behind its lock, plus the per-name creation gates.
  struct Registry {
    RwLock lock;
    ManagerInner inner;  // guarded by `lock`

    std::mutex gates_mu;  // guards `gates`
    std::unordered_map<std::string, std::shared_ptr<RwLock>> gates;
  };

  // An empty registry with the settings of `config`; `events` is the sending
  // side of the server event channel.
  Manager(const ServerConfig& config, Sender events);

  Manager clone() const { return *this; }

  // Fills the registry from the data directory (start-up only): creates a
  // missing data directory, opens every sub-folder (symbolic links and files
  // are skipped) and starts its scan and ticker. A folder that fails to open
  // is reported and skipped; failing to create or list the data directory
  // throws.
  asio::awaitable<void> open_all();

  asio::awaitable<std::shared_ptr<db::Db>> get_db(std::string_view name) const;
  // Why the folder of a database that is not open failed to open, when it
  // did; routes answer that instead of "database not found".
  asio::awaitable<std::optional<std::string>> open_failure(std::string_view name) const;
  // Names of the open databases in registry order.
  asio::awaitable<std::vector<std::string>> names() const;
  // Opens or creates a database; a name already registered gives the
  // registered instance. Throws kelm::Error: InvalidInput for a refused
  // name, Storage when the folder cannot be opened.
  asio::awaitable<std::shared_ptr<db::Db>> create_db(std::string name);
  // Unregisters a database, flushes it and removes its folder for good.
  // False when none was registered. Throws kelm::Error (InvalidInput) for a
  // refused name, and (Storage) with the reason for a folder that failed to
  // open, which is left alone.
  asio::awaitable<bool> drop_db(std::string name);
  // Flushes every registered database; failures are reported on stderr.
  asio::awaitable<void> flush_all() const;

  // Whether a request with this first `authorization` header value (nullopt
  // when the header is missing) may proceed. Compares in constant time.
  bool check_auth(std::optional<std::string_view> authorization) const;

  // The registry read in one go under the read lock: the callback runs with
  // the lock held and must neither co_await nor block long.
  template <typename F>
  asio::awaitable<void> with_registry(F&& f) const {
    auto guard = co_await inner->lock.read();
    f(static_cast<const ManagerInner&>(inner->inner));
  }

  // Re-runs the live subscriptions of database `name` against `db` and sends
  // an event to each whose result changed; drops subscriptions whose stream
  // is gone. Never fails. Defined in subscriptions.cpp.
  void notify_subscribers(std::string_view name, const db::Db& db) const;

  // DbResolver operations (blocking; never call on a runtime worker). For the
  // empty name, `registered` (when given) receives the name of the database
  // found.
  std::shared_ptr<db::Db> resolve_blocking(std::string_view name,
                                           std::string* registered = nullptr) const;
  // A shared DbResolver over a clone of this Manager.
  std::shared_ptr<DbResolver> make_resolver() const;

  std::shared_ptr<Registry> inner;
  std::optional<std::string> token;
  std::shared_ptr<Sender> events;
  std::shared_ptr<SubscriptionMap> subscriptions;
  std::shared_ptr<std::atomic<uint64_t>> next_sub_id;

 private:
  // Opens or builds one database without touching the registry.
  static std::shared_ptr<db::Db> open_one(const ManagerInner& settings, const std::string& name);
  static void start_background(const std::shared_ptr<db::Db>& db);
};

}  // namespace kelm::server

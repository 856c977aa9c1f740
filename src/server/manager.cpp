#include "server/manager.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "common/console.h"
#include "common/crypto.h"
#include "common/hex.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/fsutil.h"
#include "engine/names.h"
#include "server/config.h"

namespace kelm::server {

namespace {

// Holds the creation gate of one name for the life of the object and drops
// the gate from the table once nobody else uses it.
class NameGate {
 public:
  NameGate(std::shared_ptr<Manager::Registry> reg, std::string name)
      : reg_(std::move(reg)), name_(std::move(name)) {
    std::lock_guard lk(reg_->gates_mu);
    auto& slot = reg_->gates[name_];
    if (!slot) slot = std::make_shared<RwLock>();
    gate_ = slot;
  }
  NameGate(const NameGate&) = delete;
  NameGate& operator=(const NameGate&) = delete;
  ~NameGate() {
    guard_.release();
    std::lock_guard lk(reg_->gates_mu);
    auto it = reg_->gates.find(name_);
    gate_.reset();
    if (it != reg_->gates.end() && it->second.use_count() == 1) reg_->gates.erase(it);
  }

  asio::awaitable<void> acquire() { guard_ = co_await gate_->write(); }

 private:
  std::shared_ptr<Manager::Registry> reg_;
  std::string name_;
  std::shared_ptr<RwLock> gate_;
  RwLock::WriteGuard guard_;
};

void print_line(const std::string& line) {
  print_out(line + "\n");
}

// A dropped database's folder is first renamed to this prefix and a random
// suffix, then removed. No database can have such a name (the name rules
// refuse a leading space), so a crash before the removal ends leaves no half
// database behind, only a leftover that the next start-up removes.
constexpr std::string_view kDroppedPrefix = " kelm-dropped.";

bool is_drop_leftover(std::string_view folder) {
  return folder.starts_with(kDroppedPrefix);
}

// Removes a database folder as one step on disk: the rename is synced into
// the data directory before the first file goes. When the rename fails the
// folder is left whole (it is opened again at the next start).
void remove_db_folder(const std::filesystem::path& data_dir, const std::string& name) {
  std::array<uint8_t, 8> suffix;
  crypto::random_bytes(suffix.data(), suffix.size());
  std::filesystem::path doomed =
      data_dir / (std::string(kDroppedPrefix) + hex::encode(suffix.data(), suffix.size()));
  std::error_code ec;
  std::filesystem::rename(data_dir / name, doomed, ec);
  if (ec) return;
  fsutil::sync_dir(data_dir);
  std::filesystem::remove_all(doomed, ec);
}

class ManagerResolver final : public DbResolver {
 public:
  explicit ManagerResolver(Manager m) : m_(std::move(m)) {}
  std::shared_ptr<db::Db> resolve(std::string_view name) const override {
    if (!name.empty()) return m_.resolve_blocking(name);
    std::string registered;
    std::shared_ptr<db::Db> db = m_.resolve_blocking(name, &registered);
    if (db) {
      std::lock_guard lock(only_mu_);
      only_db_ = db;
      only_name_ = std::move(registered);
    }
    return db;
  }
  std::optional<std::string> token() const override { return m_.token; }
  void wrote(std::string_view name, const db::Db& db) const override {
    if (!name.empty()) {
      m_.notify_subscribers(name, db);
      return;
    }
    // A connection that named no database got the only open one, the last
    // one an empty name gave: any it got before that has been dropped since,
    // and no subscription follows a dropped database's instance.
    std::string registered;
    {
      std::lock_guard lock(only_mu_);
      if (only_db_.lock().get() != &db) return;
      registered = only_name_;
    }
    m_.notify_subscribers(registered, db);
  }

 private:
  Manager m_;
  // The database the empty name gave last, and the name it is registered under.
  mutable std::mutex only_mu_;
  mutable std::weak_ptr<db::Db> only_db_;
  mutable std::string only_name_;
};

}  // namespace

Manager::Manager(const ServerConfig& config, Sender events)
    : inner(std::make_shared<Registry>()),
      token(config.token),
      events(std::make_shared<Sender>(std::move(events))),
      subscriptions(std::make_shared<SubscriptionMap>()),
      next_sub_id(std::make_shared<std::atomic<uint64_t>>(1)) {
  if (token && token->empty()) token.reset();
  inner->inner.data_dir = std::filesystem::path(config.data_dir);
  inner->inner.master_key = config.master_key;
  inner->inner.memory = config.memory;
  inner->inner.engine = config.engine;
}

std::shared_ptr<db::Db> Manager::open_one(const ManagerInner& settings, const std::string& name) {
  if (settings.memory) return db::Db::in_memory(settings.engine);
  std::optional<store::Dek> dek;
  if (settings.master_key) dek = store::Dek::from_tmk(*settings.master_key, name);
  return db::Db::open(settings.data_dir / name, settings.engine, dek);
}

void Manager::start_background(const std::shared_ptr<db::Db>& db) {
  if (db->is_memory()) return;
  db::Db::start_cold_scan(db);
  db::Db::start_manifest_ticker(db);
}

asio::awaitable<void> Manager::open_all() {
  ManagerInner settings;
  {
    auto g = co_await inner->lock.read();
    settings.data_dir = inner->inner.data_dir;
    settings.master_key = inner->inner.master_key;
    settings.memory = inner->inner.memory;
    settings.engine = inner->inner.engine;
  }
  if (settings.memory) co_return;

  std::error_code ec;
  auto st = std::filesystem::status(settings.data_dir, ec);
  if (ec || !std::filesystem::exists(st)) {
    std::error_code cec;
    std::filesystem::create_directories(settings.data_dir, cec);
    if (cec) throw os_error(cec.value());
    co_return;
  }

  // Every entry is read before the first database opens, so a listing
  // failure leaves nothing half-open.
  std::vector<std::string> names, leftovers;
  std::filesystem::directory_iterator it(settings.data_dir, ec);
  if (ec) throw os_error(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw os_error(ec.value());
    auto type = it->symlink_status(ec);
    if (ec) throw os_error(ec.value());
    if (!std::filesystem::is_directory(type)) continue;
    std::string name = it->path().filename().string();
    if (is_drop_leftover(name)) {
      leftovers.push_back(std::move(name));
      continue;
    }
    if (!unicode::is_valid_utf8(name)) {
      // No text name can reach such a folder; leave it alone.
      std::fprintf(stderr, "  [kelmd] skipping folder %s: its name is not valid UTF-8\n",
                   quote_debug(unicode::lossy_utf8(name)).c_str());
      continue;
    }
    names.push_back(std::move(name));
  }
  if (ec) throw os_error(ec.value());
  // What drops interrupted by a crash left behind.
  for (const std::string& name : leftovers)
    std::filesystem::remove_all(settings.data_dir / name, ec);

  auto g = co_await inner->lock.write();
  for (const std::string& name : names) {
    std::shared_ptr<db::Db> db;
    try {
      db = open_one(settings, name);
    } catch (const std::exception& e) {
      std::string line = fmt::format("  [kelmd] ERROR opening {}: {}", quote_debug(name), e.what());
      print_line(line);
      events->send(std::move(line));
      inner->inner.unopened.insert_or_assign(name, e.what());
      continue;
    }
    std::string line = fmt::format("  [kelmd] opened database {}", quote_debug(name));
    print_line(line);
    events->send(std::move(line));
    start_background(db);
    inner->inner.dbs.insert_or_assign(name, std::move(db));
  }
}

asio::awaitable<std::shared_ptr<db::Db>> Manager::get_db(std::string_view name) const {
  auto g = co_await inner->lock.read();
  auto it = inner->inner.dbs.find(name);
  if (it == inner->inner.dbs.end()) co_return nullptr;
  co_return it->second;
}

asio::awaitable<std::optional<std::string>> Manager::open_failure(std::string_view name) const {
  auto g = co_await inner->lock.read();
  auto it = inner->inner.unopened.find(name);
  if (it == inner->inner.unopened.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::vector<std::string>> Manager::names() const {
  std::vector<std::string> out;
  auto g = co_await inner->lock.read();
  out.reserve(inner->inner.dbs.size());
  for (const auto& [name, db] : inner->inner.dbs) out.push_back(name);
  co_return out;
}

asio::awaitable<std::shared_ptr<db::Db>> Manager::create_db(std::string name) {
  names::validate_name(name);

  if (auto db = co_await get_db(name)) co_return db;

  // One creation (or drop) of a name at a time: the loser of a race finds the
  // winner's instance registered and never opens the folder itself.
  NameGate gate(inner, name);
  co_await gate.acquire();

  ManagerInner settings;
  {
    auto g = co_await inner->lock.read();
    auto it = inner->inner.dbs.find(name);
    if (it != inner->inner.dbs.end()) co_return it->second;
    settings.data_dir = inner->inner.data_dir;
    settings.master_key = inner->inner.master_key;
    settings.memory = inner->inner.memory;
    settings.engine = inner->inner.engine;
  }

  std::shared_ptr<db::Db> db;
  std::optional<Error> failure;
  try {
    db = open_one(settings, name);
  } catch (Error& e) {
    // Whatever the engine found wrong, the folder could not be opened.
    failure = std::move(e);
    failure->set_kind(ErrorKind::Storage);
  } catch (const std::exception& e) {
    failure.emplace(e.what(), ErrorKind::Storage);
  }
  if (failure) {
    // Reads of a name whose folder is there answer this reason too.
    std::error_code ec;
    if (std::filesystem::is_directory(settings.data_dir / name, ec)) {
      auto g = co_await inner->lock.write();
      inner->inner.unopened.insert_or_assign(name, failure->message());
    }
    throw std::move(*failure);
  }

  // The gate makes this instance the one that gets registered, so its scan
  // can start first: an empty folder is then ready before any other request
  // can find it, instead of answering their writes 503 for a moment.
  if (!db->is_memory()) db::Db::start_cold_scan(db);
  std::shared_ptr<db::Db> registered;
  {
    auto g = co_await inner->lock.write();
    auto [it, inserted] = inner->inner.dbs.try_emplace(name, db);
    registered = it->second;
    inner->inner.unopened.erase(name);
  }
  if (registered == db && !db->is_memory()) db::Db::start_manifest_ticker(db);
  co_return registered;
}

asio::awaitable<bool> Manager::drop_db(std::string name) {
  names::validate_name(name);

  // Holding the name's gate keeps a creation of the same name from opening
  // the folder while it is being removed.
  NameGate gate(inner, name);
  co_await gate.acquire();

  std::shared_ptr<db::Db> db;
  {
    auto g = co_await inner->lock.write();
    auto it = inner->inner.dbs.find(name);
    if (it == inner->inner.dbs.end()) {
      // A folder that failed to open may hold everything its owner has; it
      // is not removed unseen.
      auto why = inner->inner.unopened.find(name);
      if (why != inner->inner.unopened.end()) throw Error(why->second, ErrorKind::Storage);
      co_return false;
    }
    db = std::move(it->second);
    inner->inner.dbs.erase(it);
  }

  db->flush_manifest_if_dirty();

  std::filesystem::path data_dir;
  bool memory = false;
  {
    auto g = co_await inner->lock.read();
    data_dir = inner->inner.data_dir;
    memory = inner->inner.memory;
  }
  // From here on no flush, ticker or late writer of this instance touches the
  // folder again, so a database created later under the same name never sees
  // this one's files.
  db->mark_dropped();
  if (!memory && !db->is_memory()) remove_db_folder(data_dir, name);
  co_return true;
}

asio::awaitable<void> Manager::flush_all() const {
  auto g = co_await inner->lock.read();
  for (const auto& [name, db] : inner->inner.dbs) {
    try {
      db->try_flush_all();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelm: flush_all failed: %s\n", e.what());
    }
  }
}

bool Manager::check_auth(std::optional<std::string_view> authorization) const {
  if (!token) return true;
  if (!authorization) return false;
  std::string_view v = *authorization;
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.size() != kPrefix.size() + token->size()) return false;
  bool prefix_ok = crypto::equal_ct(v.substr(0, kPrefix.size()), kPrefix);
  bool token_ok = crypto::equal_ct(v.substr(kPrefix.size()), *token);
  return prefix_ok && token_ok;
}

std::shared_ptr<db::Db> Manager::resolve_blocking(std::string_view name,
                                                  std::string* registered) const {
  auto g = inner->lock.read_blocking();
  const auto& dbs = inner->inner.dbs;
  if (name.empty()) {
    if (dbs.size() != 1) return nullptr;
    if (registered != nullptr) *registered = dbs.begin()->first;
    return dbs.begin()->second;
  }
  auto it = dbs.find(name);
  return it == dbs.end() ? nullptr : it->second;
}

std::shared_ptr<DbResolver> Manager::make_resolver() const {
  return std::make_shared<ManagerResolver>(clone());
}

}  // namespace kelm::server

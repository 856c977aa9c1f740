// The registry as the PostgreSQL endpoint sees it: resolve the database a
// connection names at start-up, learn whether a password is required, and
// tell it of statements that wrote rows. The daemon's Manager is the one
// implementation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::db {
class Db;
}

namespace kelm::pgwire {

// Shared by the listener and every connection; implementations are thread-safe.
class DbResolver {
 public:
  virtual ~DbResolver() = default;
  // Blocking: takes the registry's read lock by blocking the calling thread,
  // so callers run it on the blocking pool, never on a runtime worker. An
  // empty name gives the only open database when exactly one is open; any
  // other name is looked up exactly. Opens and creates nothing.
  virtual std::shared_ptr<db::Db> resolve(std::string_view name) const = 0;
  // A copy of the bearer token; nullopt when none is configured.
  virtual std::optional<std::string> token() const = 0;
  // Called once after each statement that wrote rows to `db`, also when it
  // failed after writing some: re-runs the live queries of that database.
  // `name` is the name resolve() was given for it. Runs on the caller's
  // thread and takes no registry lock, so a runtime worker may call it.
  virtual void wrote(std::string_view name, const db::Db& db) const = 0;
};

}  // namespace kelm::pgwire

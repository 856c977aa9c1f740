// The verification route's outcomes that need a stored record the daemon
// would never write itself: an altered root, an unknown record version, a
// root below the history floor. Records are rewritten through the engine, as
// damage or a later release would leave them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "common/json.h"
#include "engine/db.h"
#include "engine/history.h"
#include "engine/root.h"
#include "server/config.h"
#include "server/manager.h"
#include "server/routes.h"
#include "support/route_call.h"

namespace kelm::server {
namespace {

struct Case {
  const char* name;
  // Changes the stored record of the root at seq 5 or the database around it.
  void (*damage)(db::Db& db, json::object& record);
  std::string expected;
};

std::string verdict(bool verified, bool mismatch, int code, std::string_view rest) {
  return fmt::format(R"({{"verified":{},"mismatch":{},"exit_code":{},"result":{{"at_seq":5,{}}}}})",
                     verified, mismatch, code, rest);
}

TEST(RootVerify, StoredRecordOutcomes) {
  const Case cases[] = {
      {"altered state_root",
       [](db::Db&, json::object& r) { r["state_root"] = std::string(64, '0'); },
       verdict(false, true, 1,
               R"("record":{"status":"valid"},"recomputation":{"outcome":"differs"},)")},
      {"unknown version", [](db::Db&, json::object& r) { r["version"] = "state_root_v2"; },
       verdict(false, false, 5,
               R"("record":{"status":"unknown_version","detail":"state_root_v2"},)"
               R"("recomputation":{"outcome":"not_attempted"},"recomputed":null)")},
      {"empty version", [](db::Db&, json::object& r) { r["version"] = ""; },
       verdict(false, false, 5,
               R"("record":{"status":"unknown_version","detail":""},)"
               R"("recomputation":{"outcome":"not_attempted"},"recomputed":null)")},
      {"below the history floor",
       [](db::Db& db, json::object&) {
         db.put_unchecked(db::kMeta, db::kHistoryFloorId, json::parse(R"({"floor":10})"));
       },
       verdict(false, false, 3,
               R"("record":{"status":"valid"},)"
               R"("recomputation":{"outcome":"unavailable","detail":{"reason":"HISTORY_PRUNED"}},)"
               R"("recomputed":null)")},
      {"not a record", [](db::Db&, json::object& r) { r.erase("at_seq"); },
       verdict(false, false, 4,
               R"("record":{"status":"missing"},"recomputation":{"outcome":"not_attempted"},)"
               R"("recomputed":null)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    config.data_dir = ":unused:";
    Manager m(config, Sender(16));
    auto db = db::Db::in_memory();
    m.inner->inner.dbs.emplace("r", db);
    for (int i = 0; i < 6; ++i) db->put("c", "d" + std::to_string(i), json::parse(R"({"n":1})"));
    db->create_root_at(5);
    json::object record =
        db->store().read(*db->ids().get(db::kRoots, root::record_id(5))).data.as_object();
    json::object stored = record;
    c.damage(*db, record);
    if (record != stored) db->put_unchecked(db::kRoots, root::record_id(5), record);

    boost::asio::thread_pool pool(1);
    Response r = test::call_route(
        m, pool, {"GET", "/v1/databases/r/roots/5/verify", root_verify, {"r", "5"}, "", ""});
    pool.join();
    EXPECT_EQ(r.status, 200u);
    if (c.expected.ends_with(",}}")) {
      // "differs" carries the recomputed root, which the case cannot spell.
      const std::string prefix = c.expected.substr(0, c.expected.size() - 2);
      EXPECT_TRUE(r.body.starts_with(prefix + R"("recomputed":{"version":"state_root_v1")"))
          << r.body;
    } else {
      EXPECT_EQ(r.body, c.expected);
    }
  }
}

}  // namespace
}  // namespace kelm::server

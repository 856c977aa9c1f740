// The write routes while a database's start-up scan runs: every route that
// writes nodes answers 503 and takes no sequence number; reads go on.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include "engine/db.h"
#include "engine/manifest.h"
#include "server/config.h"
#include "server/manager.h"
#include "server/routes.h"
#include "support/route_call.h"
#include "support/tempdir.h"

namespace kelm::server {
namespace {

namespace fs = std::filesystem;

using test::call_route;
using Call = test::RouteCall;

TEST(DocRoutes, WritesWaitForTheStartupScan) {
  test::TempDir dir;
  const fs::path folder = dir / "data" / "slow";
  {
    ::testing::internal::CaptureStderr();
    auto db = db::Db::open(folder);
    db::Db::start_cold_scan(db);  // an empty folder is ready at once
    db->put("c", "a", json::parse(R"({"n":1})"));
    db.reset();
    ::testing::internal::GetCapturedStderr();
  }
  // Objects without a MANIFEST: the database needs a scan before it writes.
  fs::remove(folder / "MANIFEST");
  fs::remove(folder / manifest::kRunningMarker);
  ::testing::internal::CaptureStderr();
  auto db = db::Db::open(folder);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db->is_ready());

  ServerConfig config;
  config.data_dir = (dir / "data").string();
  Manager m(config, Sender(512));
  m.inner->inner.dbs.emplace("slow", db);
  asio::thread_pool pool(1);

  const std::string busy =
      R"({"error":"database startup in progress — reads available, writes retry in a moment"})";
  const uint64_t seq = db->next_seq();
  const Call writes[] = {
      {"POST",
       "/v1/databases/slow/put",
       put_document,
       {"slow"},
       "",
       R"({"coll":"c","id":"b","doc":{}})"},
      {"POST", "/v1/databases/slow/batch", batch_operations, {"slow"}, "", R"({"ops":[]})"},
      {"DELETE", "/v1/databases/slow/rows/c/a", delete_document, {"slow", "c", "a"}, "", ""},
  };
  for (const Call& c : writes) {
    Response r = call_route(m, pool, c);
    EXPECT_EQ(r.status, 503u) << c.target;
    EXPECT_EQ(r.body, busy) << c.target;
  }
  EXPECT_EQ(db->next_seq(), seq);

  // Reads are served meanwhile.
  Response r = call_route(
      m, pool, {"GET", "/v1/databases/slow/rows/c/a", get_document, {"slow", "c", "a"}, "", ""});
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"({"row":{"n":1,"_id":"a")"), std::string::npos) << r.body;

  ::testing::internal::CaptureStderr();
  db::Db::start_cold_scan(db);
  for (int i = 0; i < 500 && !db->is_ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db->is_ready());
  for (const Call& c : writes) EXPECT_EQ(call_route(m, pool, c).status, 200u) << c.target;
  pool.join();
}

// A write that finds a database another request is creating must not be
// refused: an empty folder is ready before anyone can see it registered.
TEST(DocRoutes, NewDatabaseIsReadyWhenFirstSeen) {
  test::TempDir dir;
  ServerConfig config;
  config.data_dir = (dir / "data").string();
  Manager m(config, Sender(512));
  constexpr int kNames = 200;
  std::atomic<int> current{0};
  std::atomic<int> seen_not_ready{0};
  std::thread watcher([&] {
    for (int n; (n = current.load()) < kNames;) {
      auto db = m.resolve_blocking("n" + std::to_string(n));
      if (db && !db->is_ready()) ++seen_not_ready;
    }
  });
  asio::io_context ioc;
  for (int n = 0; n < kNames; ++n) {
    auto fut = asio::co_spawn(ioc, m.create_db("n" + std::to_string(n)), asio::use_future);
    ioc.restart();
    ioc.run();
    EXPECT_TRUE(fut.get()->is_ready());
    current = n + 1;
  }
  watcher.join();
  EXPECT_EQ(seen_not_ready.load(), 0);
}

}  // namespace
}  // namespace kelm::server

/*
 * Drives the registry of open databases through its whole life cycle: creating, finding, dropping,
 * opening at start-up and flushing, and then the resolver, live queries and the token check. The
 * manager's operations are coroutines; run_sync runs one to its end on the fixture's io_context,
 * so the tests read as plain sequential code. Databases are handed out as shared pointers, so an
 * instance can outlive its registration, and several tests depend on that. The fixture names a
 * data folder without creating it, which lets a test see whether an operation touched the disk.
 */
#include "server/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "server/config.h"
#include "support/tempdir.h"

namespace kelm::server {
namespace {

namespace fs = std::filesystem;

// Runs one coroutine to completion on the calling thread. An exception thrown inside it is stored
// in the future and thrown again by get(), so tests can catch Error around a call.
template <typename T>
T run_sync(asio::io_context& ioc, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ioc, std::move(a), asio::use_future);
  // A context that has run out of work stays stopped, and run() would then return at once and
  // leave get() waiting for ever. Restarting it lets one fixture make many calls.
  ioc.restart();
  ioc.run();
  return fut.get();
}

// One manager with its own directory and event loop. By default it is on disk and has no token.
struct Fixture {
  explicit Fixture(bool memory = false, std::optional<std::string> token = std::nullopt) {
    ServerConfig c;
    c.data_dir = (dir / "data").string();
    c.memory = memory;
    c.token = std::move(token);
    manager.emplace(c, Sender(512));
  }
  // Declared first, so it exists before the constructor body builds a path from it and is
  // destroyed last, after the manager and its databases.
  test::TempDir dir;
  asio::io_context ioc;
  std::optional<Manager> manager;

  Manager& m() { return *manager; }
  std::shared_ptr<db::Db> create(const std::string& name) {
    return run_sync(ioc, m().create_db(name));
  }
  bool drop(const std::string& name) { return run_sync(ioc, m().drop_db(name)); }
  std::shared_ptr<db::Db> get(const std::string& name) { return run_sync(ioc, m().get_db(name)); }
  std::vector<std::string> names() { return run_sync(ioc, m().names()); }
};

// The second create must return the open instance and not a fresh one: the sequence number above
// zero shows that the document written through the first pointer is still there. In memory mode
// not even the data folder may appear.
TEST(Manager, CreateTwiceGivesTheRegisteredInstance) {
  for (bool memory : {true, false}) {
    Fixture f(memory);
    auto a = f.create("shop");
    a->put("orders", "o1", json::parse(R"({"n":1})"));
    auto b = f.create("shop");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_GT(b->next_seq(), 0u);
    EXPECT_EQ(f.names(), std::vector<std::string>{"shop"});
    EXPECT_EQ(fs::exists(f.dir / "data"), !memory);
  }
}

TEST(Manager, RefusedNamesTouchNothing) {
  Fixture f;
  // The last name is built with an explicit length of 3, as a plain literal would end at the zero
  // byte and be the valid name "a".
  const std::string refused[] = {"", "..", ".", "a/b", "a\\b", " x", "x\n", std::string("a\0b", 3)};
  for (const std::string& name : refused) {
    // Each name is tried with create and then with drop, because drop would otherwise be a way to
    // reach folders outside the data directory.
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) {
          f.create(name);
        } else {
          f.drop(name);
        }
        ADD_FAILURE() << "accepted " << name;
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_NE(std::string(e.what()).find("collection name"), std::string::npos);
      }
    }
  }
  EXPECT_FALSE(fs::exists(f.dir / "data"));
  EXPECT_TRUE(f.names().empty());
}

TEST(Manager, OpenFailureIsReportedAndNothingRegistered) {
  Fixture f;
  fs::create_directories(f.dir / "data");
  // The temporary stream closes at the end of this statement, so the file is on disk before create
  // runs.
  std::ofstream(f.dir / "data" / "file") << "x";
  try {
    f.create("file");  // a regular file where the folder should be
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Storage);
  }
  EXPECT_TRUE(f.names().empty());
}

// The fixture's create() would finish each call before the next began, so the coroutines are
// spawned by hand. All 16 are queued before four threads start running the loop, which lets them
// overlap.
TEST(Manager, ConcurrentCreatesOpenTheFolderOnce) {
  Fixture f;
  constexpr int kN = 16;
  std::vector<std::future<std::shared_ptr<db::Db>>> futs;
  for (int i = 0; i < kN; ++i) {
    futs.push_back(asio::co_spawn(f.ioc, f.m().create_db("race"), asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { f.ioc.run(); });
  for (auto& t : threads) t.join();
  // Every caller gets the one instance; none trips over the folder's lock.
  auto first = futs[0].get();
  // Also passes on any exception from a create, so a single failed open fails the test.
  for (int i = 1; i < kN; ++i) EXPECT_EQ(futs[i].get().get(), first.get());
}

TEST(Manager, DropRemovesTheFolderForGood) {
  Fixture f;
  EXPECT_FALSE(f.drop("absent"));

  // A folder on disk that was never opened is not a registered database: drop answers false and
  // leaves it alone.
  fs::create_directories(f.dir / "data" / "stray");
  EXPECT_FALSE(f.drop("stray"));
  EXPECT_TRUE(fs::exists(f.dir / "data" / "stray"));

  // This pointer is held across the drop and the second create, to test what a late release does.
  auto old = f.create("x");
  old->put("c", "1", json::parse("{}"));
  ASSERT_TRUE(fs::exists(f.dir / "data" / "x"));
  EXPECT_TRUE(f.drop("x"));
  EXPECT_FALSE(fs::exists(f.dir / "data" / "x"));
  EXPECT_EQ(f.get("x"), nullptr);
  EXPECT_TRUE(f.names().empty());
  EXPECT_FALSE(f.drop("x"));

  // A request that still holds the dropped instance can finish with it.
  EXPECT_GT(old->next_seq(), 0u);

  // A new database of that name starts empty, and the old instance's last
  // release does not write into the new folder.
  auto fresh = f.create("x");
  // Sequence number 0 shows that nothing of the old database was loaded again.
  EXPECT_EQ(fresh->next_seq(), 0u);
  EXPECT_NE(fresh.get(), old.get());
  old.reset();
  auto manifest = f.dir / "data" / "x" / "MANIFEST";
  // The new database may not have written its manifest yet. If there is one it must begin with seq
  // 0, because the old instance had taken a write and would have recorded a higher number. rfind
  // with position 0 is a prefix test.
  if (fs::exists(manifest)) {
    std::ifstream in(manifest);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("{\"seq\":0,", 0), 0u) << text;
  }
}

// The folder happens to share the database's name; in memory mode drop must not take it for the
// database's own.
TEST(Manager, DropInMemoryModeTouchesNoFolder) {
  Fixture f(true);
  fs::create_directories(f.dir / "data" / "m");
  f.create("m");
  EXPECT_TRUE(f.drop("m"));
  EXPECT_TRUE(fs::exists(f.dir / "data" / "m"));
}

// An empty name stands for the only open database. With none open, or with two, there is no single
// answer and the result is null. Names are case-sensitive.
TEST(Manager, Resolve) {
  Fixture f(true);
  EXPECT_EQ(f.m().resolve_blocking(""), nullptr);
  auto a = f.create("a");
  EXPECT_EQ(f.m().resolve_blocking("").get(), a.get());
  EXPECT_EQ(f.m().resolve_blocking("a").get(), a.get());
  EXPECT_EQ(f.m().resolve_blocking("A"), nullptr);
  f.create("b");
  EXPECT_EQ(f.m().resolve_blocking(""), nullptr);
  auto r = f.m().make_resolver();
  EXPECT_EQ(r->resolve("a").get(), a.get());
  EXPECT_FALSE(r->token());
}

// The count of each event a subscription has waiting, in order.
std::vector<uint64_t> event_counts(Receiver& events) {
  // Drains the receiver, so each call returns just the events since the one before.
  std::vector<uint64_t> out;
  std::string msg;
  while (events.try_recv(msg) == Receiver::Poll::Message) {
    out.push_back(json::parse(msg).at("count").to_number<uint64_t>());
  }
  return out;
}

// A statement's writes re-run the live queries of the database they went to,
// also for a connection that named none and got the only open one; writes to
// a database dropped since re-run nothing under the name of its successor.
TEST(Manager, ResolverReRunsQueriesAfterWrites) {
  Fixture f(true);
  auto a = f.create("a");
  auto r = f.m().make_resolver();
  // Subscribing queues a first event at once, here with count 0 because the collection is empty.
  NewSubscription sub = subscribe(f.m(), "a", *a, "FROM c");
  EXPECT_EQ(event_counts(sub.events), std::vector<uint64_t>{0});

  a->put("c", "x", json::parse("{}"));
  // The put alone sends nothing: it is this call that re-runs the query, which is why exactly one
  // event follows.
  r->wrote("a", *a);
  EXPECT_EQ(event_counts(sub.events), std::vector<uint64_t>{1});

  ASSERT_EQ(r->resolve("").get(), a.get());
  a->put("c", "y", json::parse("{}"));
  r->wrote("", *a);
  EXPECT_EQ(event_counts(sub.events), std::vector<uint64_t>{2});

  ASSERT_TRUE(f.drop("a"));
  auto again = f.create("a");
  ASSERT_EQ(r->resolve("").get(), again.get());
  again->put("c", "w", json::parse("{}"));
  r->wrote("", *again);
  // The subscription outlives the drop and now follows the new database of that name. The count is
  // 1 and not 3, since x and y went with the old one.
  EXPECT_EQ(event_counts(sub.events), std::vector<uint64_t>{1});
  // A statement that wrote to the dropped one before the drop.
  r->wrote("", *a);
  // The instance passed in is no longer the registered one, so no event is sent although the name
  // resolves.
  EXPECT_EQ(event_counts(sub.events), std::vector<uint64_t>{});
}

TEST(Manager, CheckAuth) {
  Fixture open(true);
  // Without a configured token every request passes, whatever header it carries.
  EXPECT_TRUE(open.m().check_auth(std::nullopt));
  EXPECT_TRUE(open.m().check_auth("anything"));

  Fixture f(true, "s3cret");
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  // The match is exact: the scheme is case-sensitive, one space separates it from the token, and
  // nothing may follow.
  const Case cases[] = {
      {"Bearer s3cret", true},   {std::nullopt, false},        {"bearer s3cret", false},
      {"Bearer  s3cret", false}, {"Bearer s3cret ", false},    {"s3cret", false},
      {"Bearer s3cre", false},   {"Bearer s3cret\x01", false}, {"Bearer S3cret", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.m().check_auth(c.header), c.ok) << c.header.value_or("<none>");
  }
  EXPECT_EQ(f.m().make_resolver()->token(), "s3cret");

  // A token outside visible ASCII can never be matched.
  Fixture g(true, "caf\xc3\xa9");
  EXPECT_FALSE(g.m().check_auth("Bearer caf\xc3\xa9"));
}

TEST(Manager, OpenAll) {
  Fixture f;
  // A missing data directory is created with its parents; nothing opens.
  run_sync(f.ioc, f.m().open_all());
  EXPECT_TRUE(fs::is_directory(f.dir / "data"));
  EXPECT_TRUE(f.names().empty());

  // Only real folders are opened. A link to a folder and a plain file are both passed over without
  // an error.
  Fixture g;
  fs::create_directories(g.dir / "data" / "real");
  fs::create_directories(g.dir / "elsewhere");
  fs::create_directory_symlink(g.dir / "elsewhere", g.dir / "data" / "link");
  std::ofstream(g.dir / "data" / "file.txt") << "x";
  run_sync(g.ioc, g.m().open_all());
  EXPECT_EQ(g.names(), std::vector<std::string>{"real"});

  Fixture h;
  std::ofstream(h.dir / "data") << "not a folder";
  try {
    run_sync(h.ioc, h.m().open_all());
    ADD_FAILURE();
  } catch (const Error& e) {
    // The text comes from the system's error 20, ENOTDIR on Linux, so this expectation depends on
    // the platform.
    EXPECT_EQ(std::string(e.what()), "Not a directory (os error 20)");
  }
}

// Database b has had no writes and still gets a manifest, so flushing does not skip unchanged
// databases.
TEST(Manager, FlushAllWritesEveryManifest) {
  Fixture f;
  f.create("a")->put("c", "1", json::parse("{}"));
  f.create("b");
  run_sync(f.ioc, f.m().flush_all());
  EXPECT_TRUE(fs::exists(f.dir / "data" / "a" / "MANIFEST"));
  EXPECT_TRUE(fs::exists(f.dir / "data" / "b" / "MANIFEST"));
}

}  // namespace
}  // namespace kelm::server

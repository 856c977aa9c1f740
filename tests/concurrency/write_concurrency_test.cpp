// Many writers on overlapping documents: single puts, deletes and batches
// (with repeated ids) race on a handful of ids. Afterwards every document's
// history must be one unbroken prev chain in sequence order, its current
// version the newest, and the sorted index must hold exactly the current
// version of every live document.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "engine/db.h"
#include "engine/history.h"
#include "support/db_internals.h"
#include "support/tempdir.h"

namespace kelm::db {
namespace {

namespace bj = boost::json;
using store::Node;

constexpr int kThreads = 8;
constexpr int kIds = 12;

std::string doc_id(int n) {
  return "d" + std::to_string(n);
}

bj::value body(int v, int thread) {
  return bj::object{{"v", v}, {"t", thread}};
}

void hammer(Db& db, int ops) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, t, ops] {
      std::mt19937 rng(1234 + t);
      auto pick = [&](int n) { return static_cast<int>(rng() % n); };
      for (int i = 0; i < ops; ++i) {
        int op = pick(10);
        if (op < 6) {
          db.put("c", doc_id(pick(kIds)), body(pick(5), t));
        } else if (op < 8) {
          db.del("c", doc_id(pick(kIds)));
        } else {
          std::vector<PutItem> items;
          int n = 2 + pick(3);
          for (int k = 0; k < n; ++k)
            items.push_back(PutItem{"c", doc_id(pick(kIds)), body(pick(5), t), {}, {}, {}});
          db.put_batch(std::move(items));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

void check_histories(Db& db) {
  const uint64_t n = db.next_seq();
  std::map<std::string, std::vector<Node>> history;  // document id -> its nodes
  uint64_t newest_c = 0;
  for (uint64_t s = 0; s < n; ++s) {
    auto h = db.get_hash_by_seq(s);
    ASSERT_TRUE(h) << "sequence number " << s << " has no node";
    Node node = db.store().read(*h);
    ASSERT_EQ(node.seq, s);
    if (node.coll != "c") continue;
    newest_c = std::max(newest_c, s);
    if (node.id.rfind("_del_", 0) == 0)
      history[std::string(node.data.at("_deleted").as_string())].push_back(std::move(node));
    else
      history[node.id].push_back(std::move(node));
  }
  EXPECT_EQ(db::DbInternals::tip_entry(db).seq, n - 1);
  EXPECT_EQ(db::DbInternals::coll_tip(db, std::string("c"))->seq, newest_c);

  std::vector<std::string> live;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = doc_id(i);
    SCOPED_TRACE(id);
    std::vector<Node>& nodes = history[id];  // already in sequence order
    std::optional<std::string> current;
    for (const Node& node : nodes) {
      const bool tomb = node.id != id;
      if (tomb) {
        ASSERT_TRUE(current) << "tombstone of nothing at seq " << node.seq;
      }
      ASSERT_EQ(node.prev, current) << "chain broken at seq " << node.seq;
      current = tomb ? std::nullopt : std::optional<std::string>(node.hash);
    }
    EXPECT_EQ(db.ids().get("c", id), current);
    if (current) live.push_back(*current);
    if (!nodes.empty() && !current) {
      // The newest of the tombstones of all its lives comes first.
      std::optional<std::string> graves = db.graveyard().get("c", id);
      ASSERT_TRUE(graves);
      EXPECT_EQ(db::tombstones(*graves).front(), nodes.back().hash);
    }
  }
  std::vector<std::string> indexed = db.sorted().range("c", "v", nullptr, nullptr, true, true);
  std::sort(indexed.begin(), indexed.end());
  std::sort(live.begin(), live.end());
  EXPECT_EQ(indexed, live);
}

TEST(WriteConcurrency, InMemory) {
  auto db = Db::in_memory();
  db->sorted().register_index("c", "v");
  hammer(*db, 300);
  check_histories(*db);
}

TEST(WriteConcurrency, LooseFiles) {
  test::TempDir tmp;
  auto db = Db::open(tmp / "db");
  Db::start_cold_scan(db);
  ASSERT_TRUE(db->is_ready());
  db->sorted().register_index("c", "v");
  hammer(*db, 60);
  check_histories(*db);
}

// Writers racing to be first in new collections register each one once.
TEST(WriteConcurrency, CollectionRegisteredOnce) {
  auto db = Db::in_memory();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, t] {
      for (int k = 0; k < 8; ++k) db->put("k" + std::to_string((k + t) % 8), "x", body(k, t));
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> records;
  for (uint64_t s = 0; s < db->next_seq(); ++s) {
    Node node = db->store().read(*db->get_hash_by_seq(s));
    if (node.coll == kCollections) ++records[node.id];
  }
  EXPECT_EQ(records.size(), 8u);
  for (const auto& [name, count] : records) EXPECT_EQ(count, 1) << name;
}

// Read-modify-writes of one document, each thread setting its own field:
// every thread's last value must survive, which a read followed by a
// separate put loses whenever two threads read the same version.
TEST(WriteConcurrency, UpdatesOfOneDocumentKeepEveryChange) {
  auto db = Db::in_memory();
  db->put("c", "one", bj::object{});
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, t] {
      const std::string field = "f" + std::to_string(t);
      for (int i = 1; i <= kRounds; ++i) {
        db->update("c", "one", [&](Node& current) {
          bj::object doc = current.data.as_object();
          doc[field] = i;
          return bj::value(std::move(doc));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::optional<std::string> hash = db->ids().get("c", "one");
  ASSERT_TRUE(hash);
  const Node current = db->store().read(*hash);
  for (int t = 0; t < kThreads; ++t) {
    const bj::value* v = current.data.as_object().if_contains("f" + std::to_string(t));
    ASSERT_NE(v, nullptr) << t;
    EXPECT_EQ(v->to_number<int64_t>(), kRounds) << t;
  }
  EXPECT_EQ(db->update("c", "missing", [](Node& n) { return n.data; }), std::nullopt);
}

}  // namespace
}  // namespace kelm::db

// Subscribing while writers re-run subscriptions: the first event of every
// subscription is its initial one, no later write is missed, events of one
// subscription never go back in time and never repeat a result.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/db.h"
#include "server/config.h"
#include "server/manager.h"
#include "server/subscriptions.h"

namespace kelm::server {
namespace {

TEST(SubscriptionsConcurrency, SubscribeDuringWrites) {
  ServerConfig c;
  c.memory = true;
  Manager m(c, Sender(512));
  auto db = db::Db::in_memory();

  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  constexpr int kSubs = 20;

  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerWriter; ++i) {
        db->put("c", "w" + std::to_string(w) + "_" + std::to_string(i), json::parse("{}"));
        m.notify_subscribers("shop", *db);
      }
    });
  }
  std::vector<NewSubscription> subs;
  go = true;
  for (int i = 0; i < kSubs; ++i) {
    subs.push_back(subscribe(m, "shop", *db, "FROM c"));
    std::this_thread::yield();
  }
  for (auto& t : writers) t.join();

  const uint64_t total = kWriters * kPerWriter;
  for (NewSubscription& s : subs) {
    std::vector<uint64_t> counts;
    std::string msg;
    bool first = true;
    while (s.events.try_recv(msg) == Receiver::Poll::Message) {
      json::value ev = json::parse(msg);
      EXPECT_EQ(ev.as_object().contains("event"), first) << msg;
      first = false;
      counts.push_back(ev.at("count").to_number<uint64_t>());
    }
    ASSERT_FALSE(counts.empty());
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_LT(counts[i - 1], counts[i]);
    // The last write's re-run ran after it, so every subscription ends on the full result.
    EXPECT_EQ(counts.back(), total) << "sub " << s.id;
  }
}

}  // namespace
}  // namespace kelm::server

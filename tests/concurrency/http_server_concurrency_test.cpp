// The HTTP server's threads together: clients on several loops put, read and
// query one database while long handlers run on the shared workers and a
// live subscription streams, then the server stops with streams still open.
// Run under the thread sanitizer, this checks the hand-offs between a
// connection's loop, the shared workers and the blocking pool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/routes.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace kelm::server {
namespace {

using namespace std::chrono_literals;

TEST(HttpServerConcurrency, ClientsOnEveryLoopThenShutdown) {
  constexpr int kClients = 6;
  constexpr int kRounds = 25;
  auto s = std::make_unique<test::InProcessServer>(build_router(), 3);
  const uint16_t port = s->port();

  test::HttpClient stream(port);
  // Its result grows by one document at each client's first put.
  const std::string body = R"({"kelmql":"FROM c WHERE n = 0"})";
  stream.send(fmt::format(
      "POST /v1/databases/d/subscribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body));
  ASSERT_EQ(stream.read_head().status, 200);
  ASSERT_TRUE(stream.read_chunk(10s));  // the initial event

  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      test::HttpClient c(port);
      for (int i = 0; i < kRounds; ++i) {
        std::string id = fmt::format("t{}-{}", t, i);
        auto put = c.post_json("/v1/databases/d/put",
                               fmt::format(R"({{"coll":"c","id":"{}","doc":{{"n":{}}}}})", id, i));
        auto get = c.request("GET", "/v1/databases/d/rows/c/" + id);
        auto query = c.post_json("/v1/databases/d/query", R"({"kelmql":"FROM c WHERE n >= 0"})");
        auto verify = c.request("GET", "/v1/databases/d/verify");
        if (put.status != 200 || get.status != 200 || query.status != 200 || verify.status != 200 ||
            get.body.find(id) == std::string::npos) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // The stream keeps up meanwhile. Writes that land close together may share
  // one event, but the last event shows every client's first document.
  bool saw_all = false;
  while (!saw_all) {
    std::optional<std::string> event = stream.read_chunk(10s);
    if (!event) break;
    saw_all = event->find(fmt::format("\"count\":{}", kClients)) != std::string::npos;
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(saw_all);

  // Shutdown ends the open stream and waits for it.
  s.reset();
  EXPECT_TRUE(stream.wait_closed(10s));
}

}  // namespace
}  // namespace kelm::server

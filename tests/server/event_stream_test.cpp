// Event streams run in-process, so that what a stream holds can be seen:
// a client that leaves must let go of its subscription's receiver at once,
// not when a later write or keep-alive first fails on the dead socket.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "common/json.h"
#include "engine/db.h"
#include "server/config.h"
#include "server/http_server.h"
#include "server/manager.h"
#include "server/routes.h"
#include "support/http_client.h"

namespace kelm::server {
namespace {

using namespace std::chrono_literals;

std::string subscribe_request(std::string_view body) {
  return fmt::format(
      "POST /v1/databases/d/subscribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

struct InProcessServer {
  InProcessServer() : manager(config(), Sender(16)), router(build_router()) {
    manager.inner->inner.dbs.emplace("d", db::Db::in_memory());
    http = std::make_unique<HttpServer>(ioc, blocking, router, manager.clone());
    http->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(ioc, http->serve(), asio::detached);
    runner = std::thread([this] { ioc.run(); });
  }
  ~InProcessServer() {
    http->shutdown();
    runner.join();
    blocking.join();
  }
  static ServerConfig config() {
    ServerConfig c;
    c.data_dir = ":unused:";
    return c;
  }
  uint16_t port() const { return http->local_endpoint().port(); }
  // Receivers of subscription `id` of database d; -1 when it is not registered.
  long receivers(uint64_t id) const {
    auto sub = manager.subscriptions->get(std::pair<std::string, uint64_t>("d", id));
    return sub ? static_cast<long>((*sub)->sender.receiver_count()) : -1;
  }

  asio::io_context ioc;
  asio::thread_pool blocking{1};
  Manager manager;
  Router router;
  std::unique_ptr<HttpServer> http;
  std::thread runner;
};

TEST(EventStream, ClientThatLeavesReleasesItsReceiver) {
  InProcessServer s;
  {
    test::HttpClient client(s.port());
    client.send(subscribe_request(R"({"kelmql":""})"));
    EXPECT_EQ(client.read_head().status, 200);
    EXPECT_EQ(s.receivers(1), 1);
  }  // the client closes its socket here
  long left = 1;
  for (int i = 0; i < 500 && (left = s.receivers(1)) == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left, 0) << "the stream still holds the receiver of a client that left";
}

// The watch does not end a stream that the client keeps reading, and a
// request pipelined behind the stream is answered once it ends.
TEST(EventStream, StreamGoesOnUntilUnsubscribedThenTheConnectionServes) {
  InProcessServer s;
  test::HttpClient client(s.port());
  client.send(subscribe_request(R"({"kelmql":"FROM c"})"));
  EXPECT_EQ(client.read_head().status, 200);
  std::optional<std::string> first = client.read_chunk(5s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("data: {\"sub_id\":1,")) << *first;
  client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(test::http(s.port(), "DELETE", "/v1/databases/d/subscribe/1").status, 200);
  EXPECT_EQ(client.read_chunk(5s), std::optional<std::string>(""));  // the stream's end
  EXPECT_EQ(client.read_response().status, 200);                     // the pipelined request
}

}  // namespace
}  // namespace kelm::server

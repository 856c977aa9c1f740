// Event streams run in-process, so that what a stream holds can be seen:
// a client that leaves must let go of its subscription's receiver at once,
// not when a later write or keep-alive first fails on the dead socket.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/routes.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace kelm::server {
namespace {

using namespace std::chrono_literals;

std::string subscribe_request(std::string_view body) {
  return fmt::format(
      "POST /v1/databases/d/subscribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// Receivers of subscription `id` of database d; -1 when it is not registered.
long receivers(const test::InProcessServer& s, uint64_t id) {
  auto sub = s.manager.subscriptions->get(std::pair<std::string, uint64_t>("d", id));
  return sub ? static_cast<long>((*sub)->sender.receiver_count()) : -1;
}

TEST(EventStream, ClientThatLeavesReleasesItsReceiver) {
  test::InProcessServer s(build_router());
  {
    test::HttpClient client(s.port());
    client.send(subscribe_request(R"({"kelmql":""})"));
    EXPECT_EQ(client.read_head().status, 200);
    EXPECT_EQ(receivers(s, 1), 1);
  }  // the client closes its socket here
  long left = 1;
  for (int i = 0; i < 500 && (left = receivers(s, 1)) == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left, 0) << "the stream still holds the receiver of a client that left";
}

// The watch does not end a stream that the client keeps reading, and a
// request pipelined behind the stream is answered once it ends.
TEST(EventStream, StreamGoesOnUntilUnsubscribedThenTheConnectionServes) {
  test::InProcessServer s(build_router());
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

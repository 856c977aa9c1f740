// Where handlers run: a long handler must not hold up the other connections
// of its connection's loop, and a short one answers on the loop itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/http.h"
#include "server/router.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace kelm::server {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> waiting{false};
std::atomic<bool> released{false};

// Waits for /release. Were it run on the loop, the loop could not read the
// /release request, and the wait would end only at its bound.
asio::awaitable<Response> wait_for_release(RequestContext&) {
  waiting.store(true);
  for (int i = 0; i < 1000 && !released.load(); ++i) std::this_thread::sleep_for(10ms);
  co_return text_response(200, released.load() ? "released" : "never released");
}

asio::awaitable<Response> release(RequestContext&) {
  released.store(true);
  co_return text_response(200, "ok");
}

TEST(RunOn, LongHandlerLeavesItsLoopFree) {
  Router r;
  r.add("GET", "/wait", wait_for_release, Access::Open, RunOn::Workers);
  r.add("GET", "/release", release, Access::Open);
  // One loop: both connections share it.
  test::InProcessServer s(std::move(r), 1);
  test::HttpClient client(s.port());
  client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  // The release comes on a new connection once the wait has begun: neither
  // accepting it nor serving it may wait for the long handler.
  while (!waiting.load()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(test::http(s.port(), "GET", "/release").status, 200);
  auto res = client.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "released");
}

}  // namespace
}  // namespace kelm::server

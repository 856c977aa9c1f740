// HTTP requests end to end without sockets: the raw bytes are read as one
// keep-alive connection the way the server reads them (request heads of at
// most kHeaderLimit, bodies up to kBodyLimit, chunked or sized, pipelined
// requests one after the other), and each complete request goes through the
// real route table against a fresh in-memory database "db" holding two
// documents. Every answer must be a valid HTTP status; an error escaping a
// handler is a finding, as are crashes and sanitizer reports.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "engine/db.h"
#include "server/config.h"
#include "server/http_server.h"
#include "server/manager.h"
#include "server/routes.h"

namespace {

using namespace kelm;
using namespace kelm::server;
namespace beast = boost::beast;

// Requests per input, so that one input cannot run unbounded work.
constexpr int kMaxRequests = 8;

struct Fixture {
  Router router = build_router();
  asio::thread_pool blocking{2};
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // never destroyed: pool threads outlive main's return
  return *f;
}

template <typename T>
T run(asio::io_context& ioc, asio::awaitable<T> work) {
  auto fut = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.restart();
  ioc.run();
  return fut.get();
}

Manager fresh_manager(asio::io_context& ioc) {
  ServerConfig config;
  config.memory = true;
  config.data_dir = "/nonexistent/kelm-fuzz";  // never touched in memory mode
  Manager m(config, Sender(64));
  auto db = run(ioc, m.create_db("db"));
  db->put("c", "a", json::parse(R"({"n":1,"tags":["x","y"],"ref":"c/b"})"));
  db->put("c", "b", json::parse(R"({"n":2.5,"s":"text"})"));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  asio::io_context ioc;
  Manager manager = fresh_manager(ioc);

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < kMaxRequests && !rest.empty(); ++n) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // checked once the head is in

    // The head, in one piece: what it consumes is exactly the head.
    beast::error_code ec;
    size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    if (ec || !parser.is_header_done()) break;  // 400/431, or the peer went away
    std::optional<std::string> authorization = raw_authorization(rest.substr(0, used));
    rest.remove_prefix(used);

    Request& req = parser.get();
    const unsigned version = req.version();
    if (version != 10 && version != 11) break;

    BodyStatus body;
    if (!parser.is_done()) {
      if (body_declared_too_large(parser)) {
        body.kind = BodyStatus::Kind::TooLarge;
      } else {
        parser.body_limit(kBodyLimit);
        parser.eager(true);
        while (!parser.is_done()) {
          used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
          rest.remove_prefix(used);
          if (ec == http::error::need_more || (!ec && used == 0)) {
            // The server would wait for more and then see the peer close.
            parser.put_eof(ec);
            break;
          }
          if (ec) break;
        }
        if (ec == http::error::partial_message) break;  // the peer went away mid-body
        body = body_outcome(ec);
      }
    }
    const bool unread_body = body.kind != BodyStatus::Kind::Complete;

    Response res;
    try {
      res = run(ioc, dispatch(f.router, manager, f.blocking, ioc.get_executor(), req,
                              std::move(body), std::move(authorization)));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception escaped dispatch: %s\n", e.what());
      std::abort();
    }
    if (res.status < 100 || res.status > 599) std::abort();
    if (!res.events && res.content_type == "application/json") {
      // Every JSON answer comes from our writer and must read back.
      try {
        (void)json::parse(res.body);
      } catch (const json::ParseError&) {
        std::fprintf(stderr, "answer is not JSON: %s\n", res.body.c_str());
        std::abort();
      }
    }
    if (!req.keep_alive() || unread_body) break;
  }
  return 0;
}

// The server-sent event stream of a connection: a route's receiver drained
// onto the socket as `data:` events, with keep-alive comments while it is
// quiet, until the channel closes, the client leaves or the server stops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "server/http.h"
#include "server/http_connection.h"

namespace kelm::server {

// Streams `res.events` on `c` as the answer to a request of HTTP `version`
// (chunked for 1.1, else until the connection closes); only the head for a
// HEAD request. Bytes the client sends meanwhile are kept in `buffer` for its
// next request. Returns whether the connection can go on.
asio::awaitable<bool> stream_events(std::shared_ptr<HttpConnection> c,
                                    boost::beast::flat_buffer& buffer, unsigned version,
                                    Response& res, bool head);

}  // namespace kelm::server

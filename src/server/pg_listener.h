// The PostgreSQL endpoint's listener until the wire protocol is served: it
// binds, prints the endpoint line, and accepts and closes connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "server/db_resolver.h"

namespace kelm::server {

// Returns only with an error, when resolving the host or binding fails.
boost::asio::awaitable<void> pg_listen(std::string host, uint16_t port,
                                       std::shared_ptr<DbResolver> resolver,
                                       boost::asio::thread_pool& blocking);

// KELMD_PG_READ_ONLY: exactly "1", or "true" in any letter case.
bool pg_read_only_from_env();

}  // namespace kelm::server

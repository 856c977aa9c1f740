// Routes whose handlers are not built yet: each answers 501 with an error
// reply. Building one means deleting its stub here and defining it in the
// file of its route group.
#include "server/routes.h"

namespace kelm::server {

namespace {

[[maybe_unused]] asio::awaitable<Response> not_built() {
  co_return err(501, "not implemented yet");
}

}  // namespace

}  // namespace kelm::server

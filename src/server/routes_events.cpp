// GET /events: the server event channel as a server-sent event stream.
#include "server/manager.h"
#include "server/routes.h"

namespace kelm::server {

asio::awaitable<Response> log_events(RequestContext& ctx) {
  if (!ctx.authorized()) co_return err(401, "unauthorized");
  co_return event_stream(ctx.manager.events->subscribe());
}

}  // namespace kelm::server

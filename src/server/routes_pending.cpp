// Routes whose handlers are not built yet: each answers 501 with an error
// reply. Building one means deleting its stub here and defining it in the
// file of its route group.
#include "server/routes.h"

namespace kelm::server {

namespace {

asio::awaitable<Response> not_built() { co_return err(501, "not implemented yet"); }

}  // namespace

asio::awaitable<Response> cast_prompt(RequestContext&) { return not_built(); }
asio::awaitable<Response> link_document(RequestContext&) { return not_built(); }
asio::awaitable<Response> create_index(RequestContext&) { return not_built(); }
asio::awaitable<Response> verify_database(RequestContext&) { return not_built(); }
asio::awaitable<Response> root_current(RequestContext&) { return not_built(); }
asio::awaitable<Response> root_create(RequestContext&) { return not_built(); }
asio::awaitable<Response> root_list(RequestContext&) { return not_built(); }
asio::awaitable<Response> root_verify(RequestContext&) { return not_built(); }
asio::awaitable<Response> get_log(RequestContext&) { return not_built(); }
asio::awaitable<Response> tip_database(RequestContext&) { return not_built(); }
asio::awaitable<Response> tip_collection_database(RequestContext&) { return not_built(); }
asio::awaitable<Response> since_database(RequestContext&) { return not_built(); }
asio::awaitable<Response> status_database(RequestContext&) { return not_built(); }

}  // namespace kelm::server

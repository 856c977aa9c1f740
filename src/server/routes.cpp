#include "server/routes.h"

namespace kelm::server {

Router build_router() {
  Router r;
  r.add("GET", "/health", health);
  r.add("GET", "/events", log_events);
  r.add("GET", "/v1/databases", list_databases);
  r.add("POST", "/v1/databases", create_database, RunOn::Workers);
  r.add("GET", "/v1/databases/:name", get_database);
  r.add("DELETE", "/v1/databases/:name", drop_database, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/query", query_database, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/cast", cast_prompt, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/put", put_document);
  r.add("POST", "/v1/databases/:name/link", link_document);
  r.add("GET", "/v1/databases/:name/rows/:coll/:id", get_document);
  r.add("DELETE", "/v1/databases/:name/rows/:coll/:id", delete_document);
  r.add("POST", "/v1/databases/:name/batch", batch_operations, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/index", create_index, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/verify", verify_database, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/root", root_current, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/root", root_create, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/roots", root_list, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/roots/:seq/verify", root_verify, RunOn::Workers);
  r.add("POST", "/v1/databases/:name/checkpoint", checkpoint, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/log", get_log, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/tip", tip_database);
  r.add("GET", "/v1/databases/:name/collections/:coll/tip", tip_collection_database);
  r.add("GET", "/v1/databases/:name/since", since_database, RunOn::Workers);
  r.add("GET", "/v1/databases/:name/status", status_database);
  r.add("POST", "/v1/databases/:name/subscribe", subscribe_query, RunOn::Workers);
  r.add("DELETE", "/v1/databases/:name/subscribe/:sub_id", unsubscribe_query);
  return r;
}

}  // namespace kelm::server

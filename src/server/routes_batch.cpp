// POST /v1/databases/:name/batch: a list of puts and deletes against one
// database. Every put goes to the engine in one put_batch call (one block of
// sequence numbers); the deletes follow one by one; the answer holds one
// result per operation in list order. Runs wholly on the serving worker.
#include <exception>

#include "common/unicode.h"
#include "engine/db.h"
#include "server/manager.h"
#include "server/routes.h"
#include "server/routes_docs.h"

namespace kelm::server {

namespace {

using json::FieldKind;
using json::Presence;

const json::RecordSpec& batch_op() {
  static const json::RecordSpec spec("BatchOp",
                                     {
                                         {"op", FieldKind::String},
                                         {"coll", FieldKind::String, Presence::Optional},
                                         {"id", FieldKind::String, Presence::Optional},
                                         {"doc", FieldKind::Any, Presence::Optional},
                                         {"caused_by", FieldKind::Array, Presence::Optional},
                                     });
  return spec;
}
enum OpField { kOp, kColl, kId, kDoc, kCausedBy };

const json::RecordSpec& batch_body() {
  static const json::RecordSpec spec(
      "BatchBody", {{"ops", FieldKind::RecordList, Presence::Required, &batch_op()}});
  return spec;
}

struct PlanEntry {
  enum class Kind { Put, Del, Unknown };
  Kind kind;
  size_t pos;  // among the puts, or among the deletes
};

struct DeleteItem {
  std::string coll;
  std::string id;
};

json::object result_object(size_t capacity) {
  json::object o;
  o.reserve(capacity);
  return o;
}

}  // namespace

asio::awaitable<Response> batch_operations(RequestContext& ctx) {
  json::RecordValues body = ctx.json_body(batch_body());
  const std::string& name = ctx.param(0);
  std::optional<Response> failed;
  auto db = co_await db_for_write(ctx, name, failed);
  if (!db) co_return std::move(*failed);

  std::vector<json::RecordValues>& ops = body.records(0);
  std::vector<PlanEntry> plan;
  plan.reserve(ops.size());
  std::vector<db::PutItem> puts;
  std::vector<DeleteItem> dels;
  for (json::RecordValues& op : ops) {
    std::string kind = unicode::to_lower(op.str(kOp));
    if (kind == "put") {
      db::PutItem item;
      item.caused_by = resolve_causes(*db, op.val(kCausedBy));
      item.coll = op.take_string(kColl);
      item.id = op.take_string(kId);
      item.data = op.has(kDoc) ? op.take_value(kDoc) : json::value(json::object());
      plan.push_back({PlanEntry::Kind::Put, puts.size()});
      puts.push_back(std::move(item));
    } else if (kind == "delete" || kind == "del") {
      plan.push_back({PlanEntry::Kind::Del, dels.size()});
      dels.push_back({op.take_string(kColl), op.take_string(kId)});
    } else {
      plan.push_back({PlanEntry::Kind::Unknown, 0});
    }
  }

  std::vector<store::Node> stored;
  if (!puts.empty()) {
    try {
      stored = db->put_batch(std::move(puts));
    } catch (const std::exception& e) {
      failed = write_failure(e);
    }
    if (failed) co_return std::move(*failed);
  }

  std::vector<json::object> del_results;
  del_results.reserve(dels.size());
  for (DeleteItem& d : dels) {
    json::object o = result_object(3);
    o.emplace("op", "del");
    try {
      bool ok = db->del(d.coll, d.id);
      o.emplace("id", std::move(d.id));
      o.emplace("ok", ok);
    } catch (const std::exception& e) {
      o.emplace("id", std::move(d.id));
      o.emplace("error", e.what());
    }
    del_results.push_back(std::move(o));
  }

  json::array results;
  results.reserve(plan.size());
  for (const PlanEntry& p : plan) {
    switch (p.kind) {
      case PlanEntry::Kind::Put: {
        store::Node& n = stored[p.pos];
        json::object o = result_object(4);
        o.emplace("op", "put");
        o.emplace("id", std::move(n.id));
        o.emplace("seq", n.seq);
        o.emplace("hash", std::move(n.hash));
        results.emplace_back(std::move(o));
        break;
      }
      case PlanEntry::Kind::Del:
        results.emplace_back(std::move(del_results[p.pos]));
        break;
      case PlanEntry::Kind::Unknown: {
        json::object o = result_object(2);
        o.emplace("op", "unknown");
        o.emplace("error", "unknown op");
        results.emplace_back(std::move(o));
        break;
      }
    }
  }

  db::Position pos = db->position();
  ctx.manager().notify_subscribers(name, *db);

  json::object o;
  o.reserve(4);
  const size_t count = results.size();
  o.emplace("results", std::move(results));
  o.emplace("count", static_cast<uint64_t>(count));
  append_seq_head(o, std::move(pos));
  co_return json_response(200, o);
}

}  // namespace kelm::server

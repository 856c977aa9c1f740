// POST /v1/databases/:name/batch: a list of puts and deletes against one
// database. Every put goes to the engine in one put_batch call (one block of
// sequence numbers); the deletes follow one by one; the answer holds one
// result per operation in list order. Runs wholly on the serving worker.
#include <algorithm>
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

// The kind an item's "op" names, letter case aside. ASCII names are compared
// in place; only others pay for the full case mapping.
PlanEntry::Kind kind_of(std::string_view op) {
  const bool ascii = std::all_of(op.begin(), op.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  if (!ascii) {
    lowered = unicode::to_lower(op);
    op = lowered;
  }
  auto is = [&](std::string_view word) {
    return op.size() == word.size() &&
           std::equal(op.begin(), op.end(), word.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (is("put")) return PlanEntry::Kind::Put;
  if (is("delete") || is("del")) return PlanEntry::Kind::Del;
  return PlanEntry::Kind::Unknown;
}

struct DeleteItem {
  std::string coll;
  std::string id;
};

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
    const PlanEntry::Kind kind = kind_of(op.str(kOp));
    if (kind == PlanEntry::Kind::Put) {
      db::PutItem item;
      item.caused_by = resolve_causes(*db, op.val(kCausedBy));
      item.coll = op.take_string(kColl);
      item.id = op.take_string(kId);
      item.data = op.has(kDoc) ? op.take_value(kDoc) : json::value(json::object());
      plan.push_back({PlanEntry::Kind::Put, puts.size()});
      puts.push_back(std::move(item));
    } else if (kind == PlanEntry::Kind::Del) {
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

  // What each delete answered: its id, then whether it removed a version
  // or why it failed.
  struct DeleteResult {
    bool ok = false;
    std::optional<std::string> error;
  };
  std::vector<DeleteResult> del_results(dels.size());
  for (size_t i = 0; i < dels.size(); ++i) {
    try {
      del_results[i].ok = db->del(dels[i].coll, dels[i].id);
    } catch (const std::exception& e) {
      del_results[i].error = e.what();
    }
  }

  const db::Position pos = db->position();
  ctx.manager().notify_subscribers(name, *db);

  // {"results":[...],"count":n,"seq":...,"head":...}, written straight out:
  // a tree of a thousand small objects costs more than the writing.
  std::string out;
  out.reserve(64 + plan.size() * 120);
  out += "{\"results\":[";
  for (size_t k = 0; k < plan.size(); ++k) {
    if (k != 0) out += ',';
    const PlanEntry& p = plan[k];
    switch (p.kind) {
      case PlanEntry::Kind::Put: {
        const store::Node& n = stored[p.pos];
        out += "{\"op\":\"put\",\"id\":";
        json::write_string(out, n.id);
        out += ",\"seq\":";
        json::write_uint(out, n.seq);
        out += ",\"hash\":";
        json::write_string(out, n.hash);
        out += '}';
        break;
      }
      case PlanEntry::Kind::Del: {
        const DeleteResult& d = del_results[p.pos];
        out += "{\"op\":\"del\",\"id\":";
        json::write_string(out, dels[p.pos].id);
        if (d.error) {
          out += ",\"error\":";
          json::write_string(out, *d.error);
        } else {
          out += d.ok ? ",\"ok\":true" : ",\"ok\":false";
        }
        out += '}';
        break;
      }
      case PlanEntry::Kind::Unknown:
        out += "{\"op\":\"unknown\",\"error\":\"unknown op\"}";
        break;
    }
  }
  out += "],\"count\":";
  json::write_uint(out, plan.size());
  write_seq_head_close(out, pos);
  co_return json_written(std::move(out));
}

}  // namespace kelm::server

// The document routes: POST .../put (one version of one document), GET
// .../rows/:coll/:id (current version or as of a sequence number) and DELETE
// .../rows/:coll/:id (a tombstone). Writes re-run their database's live
// queries, on the connection's loop when that is short, else on the blocking
// pool.
#include "server/routes_docs.h"

#include <fmt/format.h>

#include <exception>

#include "engine/db.h"
#include "kelmql/rows.h"
#include "server/error_status.h"
#include "server/manager.h"
#include "server/routes.h"
#include "server/subscriptions.h"

namespace kelm::server {

namespace {

using json::FieldKind;
using json::Presence;

// Declaration order is also the order of the array form.
const json::RecordSpec& put_body() {
  // PutField indexes these fields by position, so inserting or reordering one means changing the
  // enum as well.
  static const json::RecordSpec spec("PutBody",
                                     {
                                         {"coll", FieldKind::String},
                                         {"id", FieldKind::String},
                                         {"doc", FieldKind::Any},
                                         {"caused_by", FieldKind::Array, Presence::Optional},
                                         {"valid_from", FieldKind::String, Presence::Optional},
                                         {"valid_to", FieldKind::String, Presence::Optional},
                                         // Read for their types only; they change nothing.
                                         {"evidence", FieldKind::String, Presence::Optional},
                                         {"confidence", FieldKind::F64, Presence::Optional},
                                         {"client", FieldKind::String, Presence::Optional},
                                         {"nonce", FieldKind::U64, Presence::Optional},
                                         {"idem", FieldKind::String, Presence::Optional},
                                     });
  return spec;
}
// Positions in the put_body spec. The enum stops at valid_to because put_document reads none of
// the later fields.
enum PutField { kColl, kId, kDoc, kCausedBy, kValidFrom, kValidTo };

// {"<first>": <ok>, "seq": ..., "head": ...}, the counter and the head read
// one after the other.
Response with_seq_head(const db::Db& db, std::string_view key, json::value v) {
  json::object o;
  o.reserve(3);
  o.emplace(key, std::move(v));
  append_seq_head(o, db.position());
  return json_response(200, o);
}

// Room left in the active segment below which writes go to the blocking
// pool: well above what the writes in flight between the check and the append
// can add (a body holds at most 2 MiB).
constexpr uint64_t kShortWriteMargin = uint64_t{32} << 20;

}  // namespace

bool write_stays_short(const Manager& manager, std::string_view name, const db::Db& db) {
  // With a live query on the database the write goes to the pool whatever its size, since the
  // re-run is the part that can take long.
  if (manager.subscriptions->any_of(name)) return false;
  // The margin is 32 MiB, room for sixteen bodies of the 2 MiB maximum. This is a check and
  // reserves nothing, so other writes may use up some of that room before this one appends.
  return !db.write_may_seal(kShortWriteMargin);
}

// Writes a complete object, braces included, so a caller can place it as the value of a member, as
// put_document does for "doc".
void write_node_echo(std::string& out, const store::Node& node) {
  out += "{\"_id\":";
  json::write_string(out, node.id);
  out += ",\"_hash\":";
  json::write_string(out, node.hash);
  out += ",\"_seq\":";
  json::write_uint(out, node.seq);
  out += ",\"_coll\":";
  json::write_string(out, node.coll);
  out += ",\"data\":";
  json::write(out, node.data);
  out += '}';
}

// Starts with a comma and ends with the closing brace, so the caller must have opened an object
// and written at least one member. After {"row":null a position of 7 and "ab" gives
// {"row":null,"seq":7,"head":"ab"}.
void write_seq_head_close(std::string& out, const db::Position& pos) {
  out += ",\"seq\":";
  json::write_uint(out, pos.next_seq);
  out += ",\"head\":";
  json::write_string(out, pos.head);
  out += '}';
}

Response json_written(std::string body) {
  Response r;
  r.status = 200;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

std::vector<std::string> resolve_causes(const db::Db& db, const json::value& caused_by) {
  std::vector<std::string> out;
  const json::array* list = caused_by.if_array();
  if (!list) return out;
  // An upper bound, as elements can be dropped: ["a", true, "b"] reserves three places and fills
  // two.
  out.reserve(list->size());
  for (const json::value& v : *list) {
    if (const auto* s = v.if_string()) {
      out.emplace_back(s->data(), s->size());
    } else if (const auto* n = v.if_uint64()) {
      if (auto hash = db.get_hash_by_seq(*n)) out.push_back(std::move(*hash));
    }
  }
  return out;
}

Response not_ready_response() {
  // Built from the exception itself, so the status and wording match those of a NotReady that
  // reaches error_response by being thrown.
  return error_response(db::NotReady());
}

Response write_failure(const std::exception& e) {
  // The cast gives null for an exception that is not an Error, such as one from the standard
  // library, and that falls through to the 500 below.
  const auto* error = dynamic_cast<const Error*>(&e);
  if (error != nullptr && error->kind() == ErrorKind::NotReady) return not_ready_response();
  return err(500, e.what());
}

// Looks the database up, creates it on a miss, then checks readiness. A null result always comes
// with `failed` set, which lets callers dereference `failed` without testing it.
asio::awaitable<std::shared_ptr<db::Db>> db_for_write(RequestContext& ctx, const std::string& name,
                                                      std::optional<Response>& failed) {
  auto db = co_await ctx.manager().get_db(name);
  if (!db) {
    try {
      // A write to an unknown name creates the database, unlike the read and delete routes here,
      // which go through require_db.
      db = co_await ctx.manager().create_db(name);
    } catch (const Error& e) {
      failed = error_response(e);
      co_return nullptr;
    }
  }
  // Applies to a database just created as well as to one found open.
  if (!db->is_ready()) {
    failed = not_ready_response();
    co_return nullptr;
  }
  co_return db;
}

asio::awaitable<Response> put_document(RequestContext& ctx) {
  // The body is read before db_for_write, so a request whose body is rejected does not create a
  // database.
  json::RecordValues body = ctx.json_body(put_body());
  const std::string& name = ctx.param(0);
  std::optional<Response> failed;
  auto db = co_await db_for_write(ctx, name, failed);
  if (!db) co_return std::move(*failed);

  std::string coll = body.take_string(kColl);
  std::string id = body.take_string(kId);
  json::value doc = body.take_value(kDoc);
  // Sequence numbers are turned into hashes before the write is made, so they refer to what the
  // database already holds.
  std::vector<std::string> causes = resolve_causes(*db, body.val(kCausedBy));
  std::optional<std::string> valid_from = body.take_opt_string(kValidFrom);
  std::optional<std::string> valid_to = body.take_opt_string(kValidTo);

  // The closure owns all its data because write_then_notify may run it on the blocking pool after
  // the request is gone. It moves its captures into put, so it can be called only once.
  auto write = [coll = std::move(coll), id = std::move(id), doc = std::move(doc),
                causes = std::move(causes), valid_from = std::move(valid_from),
                valid_to = std::move(valid_to)](db::Db& db) mutable {
    return db.put(coll, id, std::move(doc), std::move(causes), std::move(valid_from),
                  std::move(valid_to));
  };
  store::Node node;
  try {
    node = co_await write_then_notify(ctx, name, db, std::move(write));
  } catch (const std::exception& e) {
    failed = write_failure(e);
  }
  if (failed) co_return std::move(*failed);

  // Read after the write and separately from it. If this write took number 8 and another took 9
  // meanwhile, the echo says "_seq" 8 while "seq" is 10, not 9.
  const db::Position pos = db->position();

  // {"ok":true,"doc":<echo>,"seq":...,"head":...}, written straight out.
  std::string out;
  // Covers the fixed text and the names but not the document, for which the string grows as
  // needed.
  out.reserve(256 + node.id.size() + node.coll.size());
  out += "{\"ok\":true,\"doc\":";
  write_node_echo(out, node);
  write_seq_head_close(out, pos);
  co_return json_written(std::move(out));
}

asio::awaitable<Response> get_document(RequestContext& ctx) {
  std::optional<uint64_t> as_of = ctx.query_u64({"as_of"})[0];
  auto db = co_await ctx.require_db();
  const std::string& coll = ctx.param(1);
  const std::string& id = ctx.param(2);

  // The answer is written straight from the (usually cached) node:
  // {"row": <row or null>, "seq": ..., "head": ...}.
  std::optional<store::Node> past;
  std::shared_ptr<const store::Node> current;
  // Borrows from `past` or `current`, whichever is filled below; both are declared outside the
  // branches so that the node outlives write_row.
  const store::Node* node = nullptr;
  // Tests whether as_of was given, not its value, so as_of=0 is a historical read too.
  if (as_of) {
    past = db->get_as_of(coll, id, *as_of);
    if (past) node = &*past;
  } else if (auto hash = db->ids().get(coll, id)) {
    // The id index gives the hash of the current version, and the node is then shared rather than
    // copied.
    current = db->read_shared(*hash);
    node = current.get();
  }
  std::string out = "{\"row\":";
  if (node) {
    kelmql::write_row(out, *node);
  } else {
    // A document that is not found is a 200 answer with a null row, not an error status.
    out += "null";
  }
  write_seq_head_close(out, db->position());
  co_return json_written(std::move(out));
}

asio::awaitable<Response> delete_document(RequestContext& ctx) {
  auto db = co_await ctx.require_db();
  // db_for_write makes this check for the other writes; this route does not use it, since a delete
  // must not create the database.
  if (!db->is_ready()) co_return not_ready_response();

  // The parameters are copied, not referenced, because the job may outlive the request context.
  auto write = [coll = ctx.param(1), id = ctx.param(2)](db::Db& db) { return db.del(coll, id); };
  bool ok = false;
  std::optional<Response> failed;
  try {
    // `db` is passed as a copy of the shared pointer, because the answer below still reads the
    // position through it.
    ok = co_await write_then_notify(ctx, ctx.param(0), db, std::move(write));
  } catch (const std::exception& e) {
    failed = write_failure(e);
  }
  if (failed) co_return std::move(*failed);
  co_return with_seq_head(*db, "ok", ok);
}

}  // namespace kelm::server

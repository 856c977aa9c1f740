// The state-root routes: the root of the current content, storing a root for
// a sequence number, listing the stored roots, and checking one stored root
// against a fresh recomputation. Only storing writes.
#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "engine/db.h"
#include "engine/root.h"
#include "server/decimal.h"
#include "server/manager.h"
#include "server/routes.h"
#include "server/routes_docs.h"

namespace kelm::server {

namespace {

json::object with_key(std::string_view k1, std::string_view v1) {
  json::object o;
  o.emplace(k1, v1);
  return o;
}

}  // namespace

// A failed computation is answered as a 500 with the exception's message, whereas root_create
// passes its failures through write_failure.
asio::awaitable<Response> root_current(RequestContext& ctx) {
  if (!ctx.authorized()) co_return err(401, "unauthorized");
  auto db = co_await ctx.require_db();
  std::optional<Response> failed;
  root::StateRoot root;
  try {
    root = db->current_state_root();
  } catch (const std::exception& e) {
    failed = err(500, e.what());
  }
  if (failed) co_return std::move(*failed);
  co_return json_response(200, root.to_json());
}

asio::awaitable<Response> root_create(RequestContext& ctx) {
  auto pairs = ctx.query_pairs();
  if (!ctx.authorized()) co_return err(401, "unauthorized");
  auto db = co_await ctx.require_db();
  if (!db->is_ready()) co_return not_ready_response();

  // The query is a map: of a repeated key the last value counts.
  const std::string* at = nullptr;
  for (const auto& [k, v] : pairs) {
    if (k == "at") at = &v;
  }
  uint64_t seq = 0;
  // The pointer refers into pairs, which must therefore stay alive and unchanged until the number
  // is parsed. Text that does not parse is refused with a 400 and does not fall back to the
  // default below.
  if (at) {
    std::optional<uint64_t> s = parse_u64(*at);
    if (!s) co_return err(400, "at must be a sequence number");
    seq = *s;
  } else {
    // Without the parameter the root is for the number just below next_seq(): 8 gives 7. A next
    // number of 0 stays 0, because subtracting from an unsigned zero would wrap to the largest
    // value.
    const uint64_t next = db->next_seq();
    seq = next == 0 ? 0 : next - 1;
  }

  std::optional<Response> failed;
  root::RootRecord rec;
  try {
    rec = db->create_root_at(seq);
  } catch (const std::exception& e) {
    failed = write_failure(e);
  }
  if (failed) co_return std::move(*failed);
  co_return json_response(200, rec.to_json());
}

// The floor goes out beside the roots because root_verify cannot recompute a root whose number
// lies below it.
asio::awaitable<Response> root_list(RequestContext& ctx) {
  if (!ctx.authorized()) co_return err(401, "unauthorized");
  auto db = co_await ctx.require_db();
  json::array roots;
  for (const root::RootRecord& r : db->list_roots()) roots.emplace_back(r.to_json());
  json::object o;
  o.reserve(2);
  o.emplace("roots", std::move(roots));
  o.emplace("history_floor", db->history_floor());
  co_return json_response(200, o);
}

// Finishes with status 200 whatever the check finds; the outcome is in the body. The exit_code is
// 0 for a match, 1 for a difference, 3 when no fresh root could be had, 4 for a missing record and
// 5 for an unknown version.
asio::awaitable<Response> root_verify(RequestContext& ctx) {
  const uint64_t seq = ctx.param_u64(1);
  if (!ctx.authorized()) co_return err(401, "unauthorized");
  auto db = co_await ctx.require_db();

  std::optional<root::RootRecord> rec;
  try {
    // Two steps: the index of stored roots gives the object's key for this number, then the store
    // gives the record itself. A throw in either step, or in decoding, leaves rec empty.
    if (std::optional<std::string> h = db->ids().get(db::kRoots, root::record_id(seq))) {
      rec = root::RootRecord::from_json(db->store().read(*h).data);
    }
  } catch (const std::exception&) {
    // An unreadable record counts as missing.
  }

  json::object record;
  json::object recomputation;
  // Stays null unless a fresh root was computed. Likewise verified and mismatch both stay false
  // when nothing was compared, so a false verified alone does not mean that the roots differ.
  json::value recomputed = nullptr;
  int exit_code = 0;
  bool verified = false;
  bool mismatch = false;
  if (!rec) {
    record = with_key("status", "missing");
    recomputation = with_key("outcome", "not_attempted");
    exit_code = 4;
  } else if (rec->root.version != root::kVersion) {
    // The version is checked before any recomputation, since roots of different versions are not
    // compared. The version found goes out as the detail.
    record = with_key("status", "unknown_version");
    record.emplace("detail", rec->root.version);
    recomputation = with_key("outcome", "not_attempted");
    exit_code = 5;
  } else {
    // Valid means only that the record was read and its version is known; whether its root still
    // holds is told by the recomputation.
    record = with_key("status", "valid");
    // The floor itself can still be recomputed: with a floor of 100, number 99 is reported as
    // pruned and 100 goes on to the comparison.
    if (seq < db->history_floor()) {
      recomputation = with_key("outcome", "unavailable");
      recomputation.emplace("detail", with_key("reason", "HISTORY_PRUNED"));
      exit_code = 3;
    } else {
      std::optional<root::StateRoot> fresh;
      std::string failure;
      try {
        fresh = db->state_root_as_of(seq);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!fresh) {
        // Shares exit code 3 with pruned history, so the reason is what tells the two apart; the
        // exception's message is kept in the inner detail.
        json::object detail = with_key("reason", "OTHER");
        detail.emplace("detail", std::move(failure));
        recomputation = with_key("outcome", "unavailable");
        recomputation.emplace("detail", std::move(detail));
        exit_code = 3;
      } else if (fresh->state_root == rec->root.state_root) {
        recomputation = with_key("outcome", "matches");
        verified = true;
        recomputed = fresh->to_json();
      } else {
        recomputation = with_key("outcome", "differs");
        mismatch = true;
        exit_code = 1;
        // The fresh root is returned on a difference as well, so the caller can compare it with
        // the stored one from root_list.
        recomputed = fresh->to_json();
      }
    }
  }

  json::object result;
  result.reserve(4);
  result.emplace("at_seq", seq);
  result.emplace("record", std::move(record));
  result.emplace("recomputation", std::move(recomputation));
  result.emplace("recomputed", std::move(recomputed));
  json::object o;
  o.reserve(4);
  o.emplace("verified", verified);
  o.emplace("mismatch", mismatch);
  o.emplace("exit_code", exit_code);
  o.emplace("result", std::move(result));
  co_return json_response(200, o);
}

}  // namespace kelm::server

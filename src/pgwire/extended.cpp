/*
 * Answers extended-protocol messages from two maps in the connection state: Parse stores a
 * statement, Bind makes a portal from it and the parameters, and Execute, or Describe of a portal,
 * runs that portal and keeps the result to serve rows from. A failed message appends an error and
 * sets skipping; nothing here tests that flag, so the caller must hold messages back until Sync
 * clears it.
 */
#include "pgwire/extended.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/quote.h"
#include "pgwire/cells.h"
#include "pgwire/codec.h"
#include "pgwire/params.h"
#include "pgwire/sqlstate.h"

namespace kelm::pgwire {

namespace {

// Answers a failed message and skips until Sync.
void fail(Out& out, ConnectionState& state, std::string_view sqlstate, std::string_view message) {
  put_err(out, sqlstate, message);
  state.skipping = true;
}

void fail(Out& out, ConnectionState& state, const ErrorResponse& err) {
  out.append(err.bytes);
  state.skipping = true;
}

std::string no_statement(std::string_view name) {
  return fmt::format("prepared statement {} does not exist", quote_debug(name));
}

std::string no_portal(std::string_view name) {
  return fmt::format("portal {} does not exist", quote_debug(name));
}

// The format code of every column position, spelled out.
std::vector<int16_t> formats_for(const Portal& p, size_t columns) {
  std::vector<int16_t> f(columns);
  for (size_t i = 0; i < columns; ++i) f[i] = format_at(p.result_formats, i);
  return f;
}

void parse(Out& out, ConnectionState& state, std::string_view body) {
  size_t pos = 0;
  std::string name = take_cstr(body, pos);
  std::string sql = take_cstr(body, pos);
  std::vector<int32_t> declared;
  // The position is tested first because the unsigned subtraction would wrap if it were past the
  // end. A body that stops after the SQL text declares no types, and so does a negative count.
  if (pos <= body.size() && body.size() - pos >= 2) {
    int16_t n = take_i16(body, pos);
    try {
      for (int16_t i = 0; i < n; ++i) declared.push_back(take_i32(body, pos));
    } catch (const Truncated&) {
      return fail(out, state, kProtocolViolation, "malformed Parse message");
    }
  }
  std::string probe = probe_sql(sql, param_count(sql));
  // Checked before anything is stored, so a refused Parse leaves an earlier statement of the same
  // name in place, while an accepted one replaces it together with its kept shape.
  if (auto refused = state.ops->refusal(probe))
    return fail(out, state, kFeatureNotSupported, *refused);
  Prepared p;
  p.param_oids = state.ops->param_oids(sql, declared, state.db);
  p.sql = std::move(sql);
  state.prepared.insert_or_assign(std::move(name), std::move(p));
  out.append(parse_complete());
}

void bind(Out& out, ConnectionState& state, std::string_view body) {
  size_t pos = 0;
  std::string portal_name = take_cstr(body, pos);
  std::string stmt_name = take_cstr(body, pos);
  auto it = state.prepared.find(stmt_name);
  if (it == state.prepared.end())
    return fail(out, state, kNoSuchStatement, no_statement(stmt_name));
  Prepared& stmt = it->second;
  // The portal gets its own SQL text and shape, so a later Parse or Close of the statement's name
  // does not change it. It is stored only once every step has succeeded.
  Portal portal;
  try {
    BoundText bound = bind_params(body, pos, stmt.sql, stmt.param_oids);
    portal.sql = std::move(bound.sql);
    portal.result_formats = std::move(bound.result_formats);
  } catch (const BindError& e) {
    return fail(out, state, kProtocolViolation, e.text);
  }
  // The statement's column list is fixed by its first Describe or Bind and
  // serves every portal made from it, so rows always match the description.
  portal.shape = state.shape_of(stmt);
  state.portals.insert_or_assign(std::move(portal_name), std::move(portal));
  out.append(bind_complete());
}

// Runs the portal's statement once; later calls find its result.
const ErrorResponse* ensure_executed(Out& out, ConnectionState& state, Portal& portal,
                                     ErrorResponse& err) {
  if (portal.executed) return nullptr;
  StmtResult r = state.run(out, portal.sql);
  // On failure the portal's result stays unset, so a later Describe or Execute runs the statement
  // again.
  if (auto* e = std::get_if<ErrorResponse>(&r)) {
    err = std::move(*e);
    return &err;
  }
  Executed& e = std::get<Executed>(r);
  if (e.columns.empty()) e.columns = columns_for(e.rows, {});
  portal.executed = std::move(e);
  portal.cursor = 0;
  return nullptr;
}

const Shape& shape_of(Portal& portal) {
  // Kept so that a Describe and the Executes after it use the same columns and types.
  if (!portal.sent_shape) portal.sent_shape = portal_shape(portal);
  return *portal.sent_shape;
}

// Finds the portal and runs it; answers the failure itself.
Portal* run_portal(Out& out, ConnectionState& state, std::string_view name) {
  auto it = state.portals.find(name);
  if (it == state.portals.end()) {
    fail(out, state, kNoSuchPortal, no_portal(name));
    return nullptr;
  }
  ErrorResponse err;
  if (ensure_executed(out, state, it->second, err)) {
    fail(out, state, err);
    return nullptr;
  }
  return &it->second;
}

void describe(Out& out, ConnectionState& state, std::string_view body) {
  // An empty body counts as a statement request; a kind byte other than 'S' means a portal.
  char kind = body.empty() ? 'S' : body[0];
  size_t pos = body.empty() ? 0 : 1;
  std::string name = take_cstr(body, pos);
  if (kind == 'S') {
    auto it = state.prepared.find(name);
    if (it == state.prepared.end()) return fail(out, state, kNoSuchStatement, no_statement(name));
    out.append(parameter_description(it->second.param_oids));
    const auto& shape = state.shape_of(it->second);
    if (shape) {
      put_row_description(out, shape->columns, shape->oids, {});
    } else {
      out.append(no_data());
    }
    return;
  }
  // Describing a portal runs its statement, writes included, because the answer is taken from the
  // result. The next Execute then only sends the kept rows.
  Portal* p = run_portal(out, state, name);
  if (p == nullptr) return;
  if (!p->executed->returns_rows) {
    out.append(no_data());
    return;
  }
  const Shape& s = shape_of(*p);
  put_row_description(out, s.columns, s.oids, formats_for(*p, s.columns.size()));
}

void execute(Out& out, ConnectionState& state, std::string_view body) {
  size_t pos = 0;
  std::string name = take_cstr(body, pos);
  int32_t max = 0;
  if (pos <= body.size() && body.size() - pos >= 4) max = take_i32(body, pos);
  Portal* p = run_portal(out, state, name);
  if (p == nullptr) return;
  const Executed& e = *p->executed;
  if (!e.returns_rows) {
    put_command_complete(out, e.tag);
    return;
  }
  // Only binary cells need the columns' types: rows all in text go out by
  // the columns alone, which are cheaper to tell.
  const bool binary = std::find(p->result_formats.begin(), p->result_formats.end(), int16_t{1}) !=
                      p->result_formats.end();
  std::vector<Col> text_columns;
  const Shape* s = nullptr;
  if (binary || p->sent_shape) {
    s = &shape_of(*p);
  } else {
    text_columns = portal_columns(*p);
  }
  const std::vector<Col>& columns = s ? s->columns : text_columns;
  size_t n = e.row_count();
  // A max of 0 or less means no limit. With 5 rows and max 2, successive calls end at 2, 4 and 5:
  // the first two answer PortalSuspended, the last CommandComplete.
  size_t end = max <= 0 ? n : std::min(p->cursor + static_cast<size_t>(max), n);
  std::vector<int16_t> formats = formats_for(*p, columns.size());
  // Rows of this Execute start here; notices from running the statement lie before the mark and
  // survive a rollback to it.
  size_t mark = out.size();
  const CellOf cell;
  auto put_row = [&](const auto& row) -> bool {
    out.begin('D');
    out.i16(static_cast<int16_t>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) {
      const json::value* v = cell(row, columns[i].source);
      if (formats[i] != 1) {
        put_text_cell(out, v);
        continue;
      }
      // The typed shape was fetched above because a binary format was asked for. A column with no
      // entry in oids is encoded as text.
      int32_t oid = i < s->oids.size() ? s->oids[i] : kOidText;
      if (auto err = put_binary_cell(out, v, oid)) {
        // The half-built row is closed, then cut off with the rows before it, so the client gets
        // the error and no partial batch. The cursor has not moved yet.
        out.finish();
        out.buf().resize(mark);
        fail(out, state, kInvalidBinaryRepresentation,
             fmt::format("column {}: {}", quote_debug(columns[i].name), *err));
        return false;
      }
    }
    out.finish();
    return true;
  };
  for (size_t r = p->cursor; r < end; ++r) {
    if (!(e.nodes.empty() ? put_row(e.rows[r]) : put_row(e.nodes[r]))) return;
  }
  p->cursor = end;
  if (max > 0 && end < n) {
    out.append(portal_suspended());
  } else if (e.count_in_tag) {
    // The cursor counts the rows sent by all Executes of this portal, so in the example above the
    // final tag carries 5, not the 1 row just sent.
    put_command_complete(out, fmt::format("{} {}", e.tag, p->cursor));
  } else {
    put_command_complete(out, e.tag);
  }
}

void close(Out& out, ConnectionState& state, std::string_view body) {
  char kind = body.empty() ? 'S' : body[0];
  size_t pos = body.empty() ? 0 : 1;
  std::string name = take_cstr(body, pos);
  if (kind == 'S') {
    // Erasing an unknown name does nothing, so Close still answers CloseComplete.
    state.prepared.erase(name);
  } else {
    state.portals.erase(name);
  }
  out.append(close_complete());
}

}  // namespace

void handle_extended(Out& out, ConnectionState& state, char type, std::string_view body) {
  try {
    switch (type) {
      case 'P':
        return parse(out, state, body);
      case 'B':
        return bind(out, state, body);
      case 'D':
        return describe(out, state, body);
      case 'E':
        return execute(out, state, body);
      case 'C':
        return close(out, state, body);
      case 'S':
        state.skipping = false;
        out.append(ready(state.status()));
        return;
      default:  // Flush: every answer is already on its way
        return;
    }
  } catch (const std::exception& e) {
    // Reached, for instance, from the state's shape_of, which unlike run does not catch what its
    // operation throws.
    fail(out, state, kInternalError, fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace kelm::pgwire

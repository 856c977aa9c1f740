#include "pgwire/simple.h"

#include <fmt/format.h>

#include <optional>

#include "common/error.h"
#include "common/quote.h"
#include "common/unicode.h"
#include "engine/node_cache.h"
#include "pgwire/cells.h"
#include "pgwire/sqlstate.h"
#include "pgwire/typing.h"

namespace kelm::pgwire {

std::vector<std::string_view> split_statements(std::string_view sql) {
  std::vector<std::string_view> out;
  bool in_literal = false;
  size_t start = 0;
  auto push = [&](size_t end) {
    std::string_view s = sql.substr(start, end - start);
    if (!unicode::trim(s).empty()) out.push_back(s);
  };
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '\'') {
      in_literal = !in_literal;
    } else if (sql[i] == ';' && !in_literal) {
      push(i);
      start = i + 1;
    }
  }
  push(sql.size());
  return out;
}

namespace {

template <typename Row>
void put_rows(Out& out, std::span<const Row> rows, std::span<const Col> columns) {
  const CellOf cell;
  for (const auto& row : rows) {
    out.begin('D');
    out.i16(static_cast<int16_t>(columns.size()));
    for (const auto& c : columns) put_text_cell(out, cell(row, c.source));
    out.finish();
  }
}

}  // namespace

void put_text_rows(Out& out, std::span<const json::value> rows, std::span<const Col> columns) {
  put_rows(out, rows, columns);
}

void put_text_rows(Out& out, std::span<const NodeRef> rows, std::span<const Col> columns) {
  put_rows(out, rows, columns);
}

namespace {

// Answers waiting in `out` go to the client once they pass this many bytes,
// when the driver can send before the statement ends.
constexpr size_t kSendChunk = 256 << 10;

std::string_view oid_name(int32_t oid) {
  switch (oid) {
    case kOidBool:
      return "boolean";
    case kOidInt8:
      return "bigint";
    case kOidFloat8:
      return "double precision";
    default:
      return "text";
  }
}

// The rows' description, typed from `rows` as a whole (node rows come with
// their columns declared).
std::vector<Col> describe(Out& out, std::span<const json::value> rows,
                          std::span<const NodeRef> nodes, std::span<const Col> declared,
                          std::vector<int32_t>& oids) {
  std::vector<Col> cols = columns_for(rows, declared);
  oids.clear();
  oids.reserve(cols.size());
  for (const auto& c : cols)
    oids.push_back(nodes.empty() ? value_oid(rows, c.source) : value_oid(nodes, c.source));
  put_row_description(out, cols, oids, {});
  return cols;
}

// The rows of one streamed SELECT. The first rows are kept in a window; a
// result that fits in it is answered exactly as a gathered one. Once the
// window is full its rows type the columns, the description and those rows
// go out, and every later row goes out as it comes: a cell that does not fit
// its column's announced type ends the statement (42804), since a typed
// client would misread it.
class RowWindow final : public RowSink {
 public:
  RowWindow(Out& out, Session& session, size_t window_bytes)
      : out_(out), session_(session), window_bytes_(window_bytes) {}

  void begin(const std::vector<Col>& columns) override { declared_ = columns; }

  void add(json::value&& row) override {
    const size_t bytes = open_ ? 0 : json::approx_bytes(row);
    take(window_, std::move(row), bytes);
  }
  void add(NodeRef&& row) override {
    const size_t bytes = open_ ? 0 : store::node_bytes(*row);
    take(window_nodes_, std::move(row), bytes);
  }

  // After the statement: the description and rows of a result that fit in
  // the window, or the window's rest; then the count.
  uint64_t finish() {
    if (!open_) {
      cols_ = describe(out_, window_, window_nodes_, declared_, oids_);
      put_window();
    }
    return count_;
  }
  const std::optional<ErrorResponse>& failure() const { return failure_; }

 private:
  template <typename Row>
  void take(std::vector<Row>& window, Row&& row, size_t bytes) {
    ++count_;
    if (!open_) {
      // Counted against the statement until sent.
      if (session_.guard) session_.guard->charge(bytes);
      held_ += bytes;
      window.push_back(std::move(row));
      if (held_ >= window_bytes_) open();
      return;
    }
    const CellOf cell;
    for (size_t i = 0; i < cols_.size(); ++i) {
      const json::value* v = cell(row, cols_[i].source);
      if (v && !fits_oid(*v, oids_[i])) mismatch(i, *v);
    }
    put_text_rows(out_, std::span<const Row>(&row, 1), cols_);
    if (out_.size() >= kSendChunk) flush();
  }

  void put_window() {
    put_text_rows(out_, window_, cols_);
    put_text_rows(out_, window_nodes_, cols_);
  }

  void open() {
    first_rows_ = window_.size() + window_nodes_.size();
    cols_ = describe(out_, window_, window_nodes_, declared_, oids_);
    put_window();
    std::vector<json::value>().swap(window_);
    std::vector<NodeRef>().swap(window_nodes_);
    open_ = true;
    flush();
    if (session_.guard) session_.guard->release(held_);
    held_ = 0;
  }

  void flush() {
    out_.finish();
    session_.send_now(out_.buf());
    out_.clear();
  }

  [[noreturn]] void mismatch(size_t i, const json::value& v) {
    std::string message = fmt::format(
        "column {} was sent as {} (typed from the result's first {} rows), but row {} holds {} — "
        "cast the column to text, or add ORDER BY so that the whole result is typed before it is "
        "sent",
        quote_debug(cols_[i].name), oid_name(oids_[i]), first_rows_, count_, json::to_string(v));
    failure_ = err_msg(kDatatypeMismatch, message);
    throw Error(std::move(message));
  }

  Out& out_;
  Session& session_;
  std::vector<Col> declared_;
  size_t window_bytes_;
  std::vector<json::value> window_;
  std::vector<NodeRef> window_nodes_;  // a statement's rows come as one kind or the other
  size_t held_ = 0;
  bool open_ = false;
  uint64_t count_ = 0;
  uint64_t first_rows_ = 0;
  std::vector<Col> cols_;
  std::vector<int32_t> oids_;
  std::optional<ErrorResponse> failure_;
};

}  // namespace

void run_simple_query(Out& out, std::string_view sql, ConnectionState& state) {
  auto stmts = split_statements(sql);
  if (stmts.empty()) {
    put_empty(out, 'I');
    return;
  }
  const bool can_send = static_cast<bool>(state.session.send_now);
  for (std::string_view stmt : stmts) {
    // A SELECT whose rows need no gathering streams through a window of a
    // quarter of the statement's budget (at most 8 MiB).
    std::optional<RowWindow> window;
    if (can_send) {
      window.emplace(out, state.session, std::min<size_t>(state.limits.memory_bytes / 4, 8u << 20));
      state.session.rows_out = &*window;
    }
    StmtResult r = state.run(out, stmt);
    state.session.rows_out = nullptr;
    if (window && window->failure()) r = *window->failure();
    if (auto* err = std::get_if<ErrorResponse>(&r)) {
      out.append(err->bytes);
      return;
    }
    const Executed& e = std::get<Executed>(r);
    uint64_t count = e.row_count();
    if (e.streamed) {
      count = window->finish();
    } else if (e.returns_rows) {
      std::vector<int32_t> oids;
      std::vector<Col> cols = describe(out, e.rows, e.nodes, e.columns, oids);
      // A large answer goes out as it is encoded rather than whole.
      auto put_batches = [&](const auto& rows) {
        constexpr size_t kBatch = 256;
        for (size_t i = 0; i < rows.size(); i += kBatch) {
          put_text_rows(out, std::span(rows).subspan(i, std::min(kBatch, rows.size() - i)), cols);
          if (can_send && out.size() >= kSendChunk) {
            out.finish();
            state.session.send_now(out.buf());
            out.clear();
          }
        }
      };
      put_batches(e.rows);
      put_batches(e.nodes);
    }
    if (e.count_in_tag) {
      put_command_complete(out, fmt::format("{} {}", e.tag, count));
    } else {
      put_command_complete(out, e.tag);
    }
  }
}

}  // namespace kelm::pgwire

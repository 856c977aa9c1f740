// Backend messages of the PostgreSQL endpoint and the result of one statement.
// Every message is built whole in memory; `Out` appends any number of them to
// one buffer so that a whole answer goes out in one write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "sql/types.h"

namespace kelm::store {
struct Node;
}

namespace kelm::pgwire {

// A stored node, shared with the store's cache.
using NodeRef = std::shared_ptr<const store::Node>;

// Type OIDs in use (the one table is sql/types.h).
using sqltypes::kOidBool;
using sqltypes::kOidFloat4;
using sqltypes::kOidFloat8;
using sqltypes::kOidInt2;
using sqltypes::kOidInt4;
using sqltypes::kOidInt8;
using sqltypes::kOidJson;
using sqltypes::kOidJsonb;
using sqltypes::kOidName;
using sqltypes::kOidOid;
using sqltypes::kOidText;
using sqltypes::kOidUnknown;
using sqltypes::kOidVarchar;

// One output column: the member read from each row, and the name the client sees.
struct Col {
  std::string source;
  std::string name;
  bool operator==(const Col&) const = default;
};

// The result of one statement.
struct Executed {
  // Result rows; each an object keyed by column source names.
  std::vector<json::value> rows;
  // May be empty: the protocol layer then derives the columns from the rows.
  std::vector<Col> columns;
  // CommandComplete text, or its head when count_in_tag is set.
  std::string tag;
  // A RowDescription and one DataRow per row are sent.
  bool returns_rows = false;
  // CommandComplete reads the tag, a blank and the number of rows sent.
  bool count_in_tag = false;
  // The rows went to the session's RowSink as they were read, not to `rows`.
  bool streamed = false;
  // In place of `rows`, for a caller that reads them so (Session::node_rows)
  // and a statement that names its columns: the nodes the rows are made
  // from. A row's cell is what node_to_json(node) holds at the column's
  // source (CellOf reads either kind).
  std::vector<NodeRef> nodes;

  size_t row_count() const { return rows.size() + nodes.size(); }
};

// A finished ErrorResponse message, sent as it is.
struct ErrorResponse {
  std::string bytes;
};

// Builds backend messages into one growable buffer.
class Out {
 public:
  Out() = default;
  // A new buffer holding the type byte and four zero bytes for the length.
  static Out msg(char type) {
    Out o;
    o.begin(type);
    return o;
  }
  // Starts another message at the end of the buffer (finishing the open one).
  void begin(char type) {
    finish();
    start_ = buf_.size();
    const char head[5] = {type, 0, 0, 0, 0};
    buf_.append(head, sizeof head);
  }
  void byte(char b) { buf_.push_back(b); }
  // Big-endian, appended at once: a DataRow writes one per cell.
  void i16(int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    const char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u)};
    buf_.append(b, sizeof b);
  }
  void i32(int32_t v) {
    char b[4];
    put_be32(b, v);
    buf_.append(b, sizeof b);
  }
  // The text with every NUL removed, then one NUL.
  void cstr(std::string_view text);
  void bytes(std::string_view b) { buf_.append(b); }
  size_t size() const { return buf_.size(); }
  // Writes a big-endian i32 over the four bytes at `at`.
  void patch_i32(size_t at, int32_t v) { put_be32(buf_.data() + at, v); }
  // Writes the open message's length over its bytes 1 to 4.
  void finish() {
    if (start_ == kNone) return;
    patch_i32(start_ + 1, static_cast<int32_t>(buf_.size() - start_ - 1));
    start_ = kNone;
  }
  // Appends finished messages as they are.
  void append(std::string_view finished) {
    finish();
    buf_.append(finished);
  }

  const std::string& buf() const { return buf_; }
  std::string& buf() { return buf_; }
  // Finishes the open message and hands the buffer over.
  std::string take() {
    finish();
    return std::move(buf_);
  }
  bool empty() const { return buf_.empty(); }
  void clear() {
    buf_.clear();
    start_ = kNone;
  }

 private:
  static void put_be32(char* at, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    at[0] = static_cast<char>(u >> 24);
    at[1] = static_cast<char>(u >> 16);
    at[2] = static_cast<char>(u >> 8);
    at[3] = static_cast<char>(u);
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::string buf_;
  size_t start_ = kNone;  // where the open message begins
};

// Finished messages.
ErrorResponse err_msg(std::string_view sqlstate, std::string_view message);
// A NoticeResponse ("N") of the given severity (WARNING, NOTICE), laid out
// like ErrorResponse.
std::string notice_msg(std::string_view severity, std::string_view sqlstate,
                       std::string_view message);
// ReadyForQuery with the transaction status: 'I' idle, 'T' in a block.
std::string ready(char status);
std::string parse_complete();
std::string bind_complete();
std::string close_complete();
std::string no_data();
std::string portal_suspended();
std::string parameter_description(std::span<const int32_t> oids);

// The same, appended to a buffer.
void put_err(Out& out, std::string_view sqlstate, std::string_view message);
void put_command_complete(Out& out, std::string_view tag);
void put_row_description(Out& out, std::span<const Col> columns, std::span<const int32_t> oids,
                         std::span<const int16_t> formats);
void put_empty(Out& out, char type);

}  // namespace kelm::pgwire

#include "pgwire/write_exec.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "engine/db.h"
#include "kelmql/executor.h"
#include "kelmql/rows.h"
#include "pgwire/sqlstate.h"

namespace kelm::pgwire {

namespace {

std::atomic<uint64_t> row_counter{0};

Executed write_result(std::string tag, const Returning& returning, std::vector<json::value> rows) {
  Executed e;
  e.tag = std::move(tag);
  e.returns_rows = returning.present;
  if (returning.present) e.rows = std::move(rows);
  e.columns = returning.columns;
  return e;
}

std::optional<std::string_view> text_field(const json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->value().is_string()) return std::nullopt;
  const auto& s = it->value().get_string();
  return std::string_view(s.data(), s.size());
}

// The "_id" of a selected row of `coll`, when it is an object with a string
// id. A row of another collection (a TRAVERSE or TRACE in the selection can
// reach one) names no document of `coll`, even when the ids are equal.
std::optional<std::string_view> row_id(const json::value& row, std::string_view coll) {
  const json::object* obj = row.if_object();
  if (!obj) return std::nullopt;
  if (auto c = text_field(*obj, "_coll"); c && *c != coll) return std::nullopt;
  return text_field(*obj, "_id");
}

}  // namespace

std::string next_row_id(size_t row) {
  const uint64_t counter = row_counter.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return fmt::format("r{}{}-{}", micros < 0 ? 0 : micros, counter, row);
}

ErrorResponse kelmql_failed(std::string_view message, std::string_view kelmql) {
  return err_msg(kSyntaxError, fmt::format("{} (translated to KELMQL: {})", message, kelmql));
}

StmtResult run_insert(Stmt::Insert& ins, db::Db& db, uint64_t& written) {
  std::vector<json::value> kept;
  for (size_t i = 0; i < ins.rows.size(); ++i) {
    InsertRow& row = ins.rows[i];
    const std::string id = row.id ? *row.id : next_row_id(i);
    try {
      store::Node node =
          db.put(ins.collection, id, json::value(std::move(row.doc)), std::move(row.caused_by),
                 std::move(row.valid_from), std::move(row.valid_to));
      ++written;
      if (ins.returning.present) kept.push_back(kelmql::node_to_json(std::move(node)));
    } catch (const Error& e) {
      return err_msg(kInternalError, fmt::format("INSERT failed: {}", e.what()));
    }
  }
  return write_result(fmt::format("INSERT 0 {}", ins.rows.size()), ins.returning, std::move(kept));
}

std::optional<store::Node> update_document(
    db::Db& db, std::string_view coll, std::string_view id,
    const std::vector<std::pair<std::string, json::value>>& assignments) {
  // Only a document that has left the id index since it was selected is
  // skipped; a current version that cannot be read fails the statement,
  // since skipping it would report success for a row never written. The
  // engine holds the document from reading it to writing the change, so two
  // UPDATEs of one document never lose each other's assignments.
  return db.update(coll, id, [&](store::Node& current) {
    json::object doc;
    if (json::object* obj = current.data.if_object()) doc = std::move(*obj);
    for (const auto& [key, value] : assignments) doc[key] = value;
    return json::value(std::move(doc));
  });
}

StmtResult run_update(Stmt::Update& up, db::Db& db, uint64_t& written) {
  std::vector<json::value> selected;
  try {
    selected = kelmql::execute(db, up.select);
  } catch (const Error& e) {
    return kelmql_failed(e.what(), up.select);
  }
  std::vector<json::value> kept;
  uint64_t count = 0;
  for (const json::value& row : selected) {
    const std::optional<std::string_view> id = row_id(row, up.collection);
    if (!id) continue;
    try {
      std::optional<store::Node> node = update_document(db, up.collection, *id, up.assignments);
      if (!node) continue;
      ++written;
      ++count;
      if (up.returning.present) kept.push_back(kelmql::node_to_json(std::move(*node)));
    } catch (const Error& e) {
      return err_msg(kInternalError, fmt::format("UPDATE failed: {}", e.what()));
    }
  }
  return write_result(fmt::format("UPDATE {}", count), up.returning, std::move(kept));
}

StmtResult run_delete(Stmt::Delete& del, db::Db& db, uint64_t& written) {
  std::vector<json::value> selected;
  try {
    selected = kelmql::execute(db, del.select);
  } catch (const Error& e) {
    return kelmql_failed(e.what(), del.select);
  }
  uint64_t count = 0;
  for (const json::value& row : selected) {
    const std::optional<std::string_view> id = row_id(row, del.collection);
    if (!id) continue;
    try {
      if (db.del(del.collection, *id)) {
        ++written;
        ++count;
      }
    } catch (const Error& e) {
      return err_msg(kInternalError, fmt::format("DELETE failed: {}", e.what()));
    }
  }
  return write_result(fmt::format("DELETE {}", count), del.returning, std::move(selected));
}

}  // namespace kelm::pgwire

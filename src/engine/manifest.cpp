/*
 * Turns the checkpoint values of a database into JSON text and back, gathers them from a live Db,
 * and does one turn of the background flushing. encode writes just the object form, while parse
 * also takes an array; wrong types and missing fields end in unreadable, which throws. tick works
 * under the file hold and goes from the id indexes to the segment and then to the MANIFEST.
 */
#include "engine/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/error.h"
#include "common/json.h"
#include "engine/db.h"
#include "engine/segment.h"

namespace kelm::manifest {

namespace {

[[noreturn]] void unreadable(std::string_view what) {
  throw Error(fmt::format("invalid MANIFEST: {}", what));
}

// A non-negative number may be held as signed or unsigned, so both kinds are taken; -1, 1.5 and
// "7" are refused.
uint64_t read_seq(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  unreadable(fmt::format("`seq`: {}", json::describe_unexpected(v)));
}

std::string read_text(const json::value& v, std::string_view field) {
  if (!v.is_string()) unreadable(fmt::format("`{}`: {}", field, json::describe_unexpected(v)));
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

std::vector<std::pair<std::string, std::string>> read_coll_tips(const json::value& v) {
  if (!v.is_object()) unreadable(fmt::format("`coll_tips`: {}", json::describe_unexpected(v)));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.get_object().size());
  for (const auto& kv : v.get_object()) {
    out.emplace_back(std::string(kv.key()), read_text(kv.value(), "coll_tips"));
  }
  return out;
}

void report_flush_failure(std::string_view prefix, std::string_view line) {
  fmt::print(stderr, "{}{}\n", prefix, line);
}

}  // namespace

std::string encode(const Manifest& m) {
  // Sorting a copy leaves the caller's list as it was and makes the text independent of the order
  // in which snapshot met the collections.
  auto tips = m.coll_tips;
  std::sort(tips.begin(), tips.end());
  std::string out;
  out.reserve(160 + tips.size() * 96);
  out += "{\"seq\":";
  out += std::to_string(m.seq);
  out += ",\"head\":";
  json::write_string(out, m.head);
  out += ",\"tip_hash\":";
  json::write_string(out, m.tip_hash);
  out += ",\"coll_tips\":{";
  bool first = true;
  for (const auto& [coll, hash] : tips) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, coll);
    out += ':';
    json::write_string(out, hash);
  }
  out += "}}";
  return out;
}

Manifest parse(std::string_view text) {
  json::value v = json::parse(text, {.record_fields = {"seq", "head", "tip_hash", "coll_tips"}});
  Manifest m;
  if (v.is_object()) {
    const auto& o = v.get_object();
    const json::value* seq = o.if_contains("seq");
    // Only absence is caught here; a `seq` that is present but null goes on to read_seq and fails
    // there as a wrong type.
    if (seq == nullptr) unreadable("missing field `seq`");
    const json::value* head = o.if_contains("head");
    if (head == nullptr) unreadable("missing field `head`");
    m.seq = read_seq(*seq);
    m.head = read_text(*head, "head");
    if (const json::value* t = o.if_contains("tip_hash")) m.tip_hash = read_text(*t, "tip_hash");
    if (const json::value* c = o.if_contains("coll_tips")) m.coll_tips = read_coll_tips(*c);
    return m;
  }
  if (v.is_array()) {
    const auto& a = v.get_array();
    // Position stands for the field name here: two elements leave tip_hash and coll_tips empty,
    // and a fifth is refused.
    if (a.size() < 2 || a.size() > 4) {
      unreadable(
          fmt::format("invalid length {}, expected struct Manifest with 4 elements", a.size()));
    }
    m.seq = read_seq(a[0]);
    m.head = read_text(a[1], "head");
    if (a.size() > 2) m.tip_hash = read_text(a[2], "tip_hash");
    if (a.size() > 3) m.coll_tips = read_coll_tips(a[3]);
    return m;
  }
  unreadable(fmt::format("{}, expected struct Manifest", json::describe_unexpected(v)));
}

Manifest snapshot(const db::Db& db) {
  Manifest m;
  m.seq = db.next_seq_.load(std::memory_order_acquire);
  m.head = db.head();
  m.tip_hash = db.tip_entry_.with_read([](const db::TipEntry& t) { return t.hash; });
  db.coll_tips_.for_each([&](const std::string& coll, const db::TipEntry& t) {
    m.coll_tips.emplace_back(coll, t.hash);
  });
  return m;
}

void tick(db::Db& db) {
  auto files = db.hold_files();
  // Without the hold the turn does nothing and dirty_ is left alone. The lock lives to the end of
  // the function, so it still covers the MANIFEST flush.
  if (!files.owns_lock()) return;
  constexpr std::string_view kIdFlush = "kelm: id-index flush failed (";
  constexpr std::string_view kRetained =
      ") — affected writes are RETAINED in the WAL and will be retried on the next flush";
  for (const index::IdIndex* idx : {&db.ids(), &db.graveyard()}) {
    // The try sits inside the loop, so a failed flush of ids does not keep the graveyard from
    // being flushed.
    try {
      idx->try_flush_write_buf(/*periodic=*/true);
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}{}{}\n", kIdFlush, e.what(), kRetained);
    }
  }
  // Tested after the id indexes, whose buffers get their turn even when the MANIFEST has nothing
  // new to store.
  if (!db.dirty_.load(std::memory_order_acquire)) return;
  if (segment::SegmentStore* seg = db.store().segments()) {
    try {
      seg->sync();
    } catch (const std::exception& e) {
      report_flush_failure("kelm: segment sync failed: ", e.what());
    }
  }
  db.flush_manifest_if_dirty_held();
}

}  // namespace kelm::manifest

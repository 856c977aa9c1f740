/*
 * Decodes the small values history relies on: two fields of JSON records, and a document's
 * tombstone hashes, kept one per line. A record of the wrong shape reads as floor 0 or as not
 * dropped.
 */
#include "engine/history.h"

namespace kelm::db {

uint64_t floor_of(const json::value& data) {
  const json::object* o = data.if_object();
  if (!o) return 0;
  const json::value* f = o->if_contains("floor");
  if (!f) return 0;
  if (f->is_uint64()) return f->get_uint64();
  // An integer may also be held as signed: 7 passes here, -1 falls through to 0.
  if (f->is_int64() && f->get_int64() >= 0) return static_cast<uint64_t>(f->get_int64());
  return 0;
}

std::string add_tombstone(std::string_view newest, const std::optional<std::string>& older) {
  std::string out(newest);
  if (older && !older->empty()) {
    out += '\n';
    out += *older;
  }
  return out;
}

// The views point into the text behind `entry`, which must outlive them.
std::vector<std::string_view> tombstones(std::string_view entry) {
  std::vector<std::string_view> out;
  while (!entry.empty()) {
    size_t end = entry.find('\n');
    std::string_view line = entry.substr(0, end);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    entry.remove_prefix(end + 1);
  }
  return out;
}

bool is_dropped_record(const json::value& data) {
  const json::object* o = data.if_object();
  if (!o) return false;
  const json::value* d = o->if_contains("dropped");
  // Only a boolean true counts; the number 1 does not.
  return d && d->is_bool() && d->get_bool();
}
}  // namespace kelm::db

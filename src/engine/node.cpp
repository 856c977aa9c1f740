/*
 * Turns nodes into stored JSON and back. encode_body writes the keys by hand in one fixed order,
 * and decode_body reads them through the record that body_spec declares, taking each value by its
 * position there. The hash stays outside the written body, because a digest of those bytes cannot
 * also be part of them. to_json builds a value tree instead of text and is where a known hash
 * shows up.
 */
#include "engine/node.h"

#include <charconv>
#include <cmath>

#include "common/hex.h"
#include "common/record.h"

namespace kelm::store {
namespace {

// 24 bytes are more than the 20 digits of the largest uint64_t, so to_chars cannot run out of room
// and its error code needs no check.
void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::write_string(out, *s);
  } else {
    out.append("null");
  }
}

}  // namespace

void encode_body(std::string& out, const Node& n) {
  // One allocation up front for the common case: a 64-character cause takes 67 bytes with its
  // quotes and comma. The size of `data` is not counted, so a large document still makes the
  // string grow.
  out.reserve(out.size() + 160 + n.id.size() + n.coll.size() + 68 * n.caused_by.size());
  out.append("{\"id\":");
  json::write_string(out, n.id);
  out.append(",\"coll\":");
  json::write_string(out, n.coll);
  out.append(",\"seq\":");
  append_u64(out, n.seq);
  out.append(",\"data\":");
  json::write(out, n.data);
  out.append(",\"prev\":");
  append_opt_string(out, n.prev);
  out.append(",\"caused_by\":[");
  for (size_t i = 0; i < n.caused_by.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, n.caused_by[i]);
  }
  out.append("],\"ts\":");
  json::write_double(out, n.ts);  // a non-finite time is written as null
  out.append(",\"valid_from\":");
  append_opt_string(out, n.valid_from);
  out.append(",\"valid_to\":");
  append_opt_string(out, n.valid_to);
  out.push_back('}');
}

std::string encode_body(const Node& node) {
  std::string out;
  encode_body(out, node);
  return out;
}

// The order here is a contract with decode_body, which asks for fields by index: `id` is 0, `hash`
// is 9. Moving or inserting a field means renumbering there. The static is built once, on the
// first call, even when threads race to it.
const json::RecordSpec& body_spec() {
  using json::FieldKind;
  using json::Presence;
  static const json::RecordSpec kSpec("Node",
                                      {{"id", FieldKind::String},
                                       {"coll", FieldKind::String},
                                       {"seq", FieldKind::U64},
                                       {"data", FieldKind::Any},
                                       {"prev", FieldKind::String, Presence::Optional},
                                       {"caused_by", FieldKind::StringList},
                                       {"ts", FieldKind::F64},
                                       {"valid_from", FieldKind::String, Presence::Optional},
                                       {"valid_to", FieldKind::String, Presence::Optional},
                                       {"hash", FieldKind::String, Presence::Defaulted}});
  return kSpec;
}

Node decode_body(std::string_view bytes) {
  json::RecordValues r = json::read_record(bytes, body_spec());
  Node n;
  n.id = r.take_string(0);
  n.coll = r.take_string(1);
  n.seq = r.u64(2);
  n.data = r.take_value(3);
  n.prev = r.take_opt_string(4);
  n.caused_by = r.take_strings(5);
  n.ts = r.f64(6);
  n.valid_from = r.take_opt_string(7);
  n.valid_to = r.take_opt_string(8);
  // encode_body writes no `hash`, so for its output this is skipped and n.hash stays empty until
  // the caller sets it.
  if (r.has(9)) n.hash = r.take_string(9);
  return n;
}

json::value to_json(const Node& n) {
  json::object o;
  o.reserve(10);
  o.emplace("id", n.id);
  o.emplace("coll", n.coll);
  o.emplace("seq", n.seq);
  o.emplace("data", n.data);
  o.emplace("prev", n.prev ? json::value(*n.prev) : json::value(nullptr));
  json::array causes;
  causes.reserve(n.caused_by.size());
  for (const auto& c : n.caused_by) causes.emplace_back(c);
  o.emplace("caused_by", std::move(causes));
  // JSON has no infinity or NaN; null here matches what encode_body writes for such a time.
  o.emplace("ts", std::isfinite(n.ts) ? json::value(n.ts) : json::value(nullptr));
  o.emplace("valid_from", n.valid_from ? json::value(*n.valid_from) : json::value(nullptr));
  o.emplace("valid_to", n.valid_to ? json::value(*n.valid_to) : json::value(nullptr));
  if (!n.hash.empty()) o.emplace("hash", n.hash);
  return o;
}

std::string blake2b(std::string_view bytes) {
  crypto::Digest32 d = crypto::blake2b512_32(bytes);
  return hex::encode(d.data(), d.size());
}

}  // namespace kelm::store

namespace kelm::segment {

crypto::Digest32 blake2b_raw(std::string_view bytes) {
  return crypto::blake2b512_32(bytes);
}

}  // namespace kelm::segment

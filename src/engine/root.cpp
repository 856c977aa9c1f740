/*
 * Reduces a set of collection names and records to one digest that can be compared or stored.
 * compute sorts both inputs, hashes each item into a leaf, folds each list of leaves with subtree,
 * and hashes the two resulting roots together. Leaves are built from a binary encoding in which
 * lengths, counts and kind bytes mark where each part ends, so any change to that encoding changes
 * every root that depends on it. The remaining code carries results to JSON and back.
 */
#include "engine/root.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/error.h"
#include "common/hex.h"

namespace kelm::root {

namespace {

// Lowest byte first, by shifts, so the bytes are the same on any processor: 258 becomes 02 01 and
// six zero bytes.
void put_u64(std::string& buf, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  buf.append(b, 8);
}

// The length in front keeps neighbouring fields apart: without it "ab" then "c" would hash like
// "a" then "bc".
void put_bytes(std::string& buf, std::string_view s) {
  put_u64(buf, s.size());
  buf.append(s);
}

std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

std::string to_hex(const Digest& d) {
  return hex::encode(d.data(), d.size());
}

// An integer may be held as either kind, so both are accepted; negative numbers and doubles give
// nothing.
std::optional<uint64_t> read_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

// The leaf of one record, encoded after the tag into a buffer the caller
// reuses, so that the whole message is hashed in one piece.
Digest record_leaf_into(std::string& buf, std::string_view collection, std::string_view id,
                        const json::value& document, std::optional<std::string_view> valid_from,
                        std::optional<std::string_view> valid_to) {
  // assign drops the previous record's bytes but lets the buffer keep its capacity for the next
  // one.
  buf.assign(kTagRecordLeaf);
  put_bytes(buf, collection);
  put_bytes(buf, id);
  lp_opt(buf, valid_from);
  lp_opt(buf, valid_to);
  encode_value(buf, document);
  return crypto::blake2b512_32(buf);
}

// An inner Merkle node: exactly one BLAKE2b block of tag, left and right.
Digest inner_node(const Digest& left, const Digest& right) {
  constexpr size_t kTag = kTagNode.size();
  char msg[kTag + 64];
  std::memcpy(msg, kTagNode.data(), kTag);
  std::memcpy(msg + kTag, left.data(), 32);
  std::memcpy(msg + kTag + 32, right.data(), 32);
  return crypto::blake2b512_32(std::string_view(msg, sizeof msg));
}

}  // namespace

// Parts are joined with nothing between them, so a part of varying length needs its length passed
// ahead of it, as namespace_leaf does.
Digest h(std::initializer_list<std::string_view> parts) {
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  std::string msg;
  msg.reserve(total);
  for (std::string_view p : parts) msg.append(p);
  return crypto::blake2b512_32(msg);
}

// Absent and empty stay distinct: no text is a single 00, while empty text is 01 followed by a
// length of zero.
void lp_opt(std::string& buf, std::optional<std::string_view> text) {
  if (!text) {
    buf.push_back('\0');
    return;
  }
  buf.push_back('\x01');
  put_bytes(buf, *text);
}

// Each value starts with a byte for its kind, and strings, arrays and objects follow it with a
// size, so a nested value ends at a known place without a closing mark. Nested values recurse into
// the same buffer. A throw leaves that buffer half written.
void encode_value(std::string& buf, const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      buf.push_back('\x00');
      return;
    case boost::json::kind::bool_:
      buf.push_back(v.get_bool() ? '\x02' : '\x01');
      return;
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      // Only values above INT64_MAX get 04. Under a shared 03, 2^63 would have the same bytes as
      // the signed value -2^63; smaller values use 03 so that 5 encodes alike in either integer
      // kind.
      buf.push_back(u > static_cast<uint64_t>(INT64_MAX) ? '\x04' : '\x03');
      put_u64(buf, u);
      return;
    }
    case boost::json::kind::int64:
      // Two's complement; a non-negative value built in memory gives the same
      // bytes as the unsigned form would.
      buf.push_back('\x03');
      put_u64(buf, static_cast<uint64_t>(v.get_int64()));
      return;
    case boost::json::kind::double_: {
      double d = v.get_double();
      // NaN has many bit patterns and so no single encoding.
      if (std::isnan(d)) throw Error(std::string(kNanMessage));
      buf.push_back('\x05');
      // -0.0 equals 0.0 but differs in its sign bit; both are written as zero bits. The integer 0
      // still differs through its kind byte.
      put_u64(buf, d == 0.0 ? 0 : std::bit_cast<uint64_t>(d));
      return;
    }
    case boost::json::kind::string:
      buf.push_back('\x06');
      put_bytes(buf, v.get_string());
      return;
    case boost::json::kind::array: {
      const json::array& a = v.get_array();
      buf.push_back('\x07');
      put_u64(buf, a.size());
      for (const json::value& e : a) encode_value(buf, e);
      return;
    }
    case boost::json::kind::object: {
      const json::object& o = v.get_object();
      buf.push_back('\x08');
      put_u64(buf, o.size());
      // Members go in the order the object holds them, so the same members in another order give
      // other bytes.
      for (const auto& member : o) {
        put_bytes(buf, member.key());
        encode_value(buf, member.value());
      }
      return;
    }
  }
}

Digest namespace_leaf(std::string_view name) {
  std::string len;
  put_u64(len, name.size());
  return h({kTagNamespaceLeaf, len, name});
}

Digest record_leaf(std::string_view collection, std::string_view id, const json::value& document,
                   std::optional<std::string_view> valid_from,
                   std::optional<std::string_view> valid_to) {
  std::string buf;
  return record_leaf_into(buf, collection, id, document, valid_from, valid_to);
}

// Folds the leaves pairwise to one digest, then hashes that with the tag and the leaf count. Five
// leaves shrink to 3, 2 and 1: the fifth moves up unchanged twice and is paired at the last level.
// A single leaf is its own Merkle value, and no leaves give the hash of the empty tag. The vector
// is taken by value because the folding overwrites it.
Digest subtree(std::string_view tag, std::vector<Digest> leaves) {
  const uint64_t n = leaves.size();
  Digest merkle;
  if (n == 0) {
    merkle = h({kTagEmpty});
  } else {
    // Reduce in place: level values are written over the front of the vector.
    size_t count = leaves.size();
    while (count > 1) {
      size_t out = 0;
      size_t i = 0;
      for (; i + 1 < count; i += 2) {
        // `out` never passes `i`, so a write cannot land on a digest still to be read.
        leaves[out++] = inner_node(leaves[i], leaves[i + 1]);
      }
      // An odd digest at the end is carried up as it is, neither paired with itself nor hashed
      // again.
      if (i < count) leaves[out++] = leaves[i];
      count = out;
    }
    merkle = leaves[0];
  }
  std::string count_bytes;
  put_u64(count_bytes, n);
  return h({tag, count_bytes, as_view(merkle)});
}

StateRoot compute(std::vector<std::string_view> names, const std::vector<RecordRef>& records) {
  std::sort(names.begin(), names.end());
  // unique drops only adjacent repeats, so it depends on the sort above.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<Digest> ns_leaves;
  ns_leaves.reserve(names.size());
  for (std::string_view name : names) ns_leaves.push_back(namespace_leaf(name));
  const Digest namespace_root = subtree(kTagNamespaceRoot, std::move(ns_leaves));

  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indices and leaves the caller's records alone. Records that share collection and id keep
  // their input order, so for those alone the order given still affects the root.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const RecordRef& ra = records[a];
    const RecordRef& rb = records[b];
    if (int c = ra.collection.compare(rb.collection); c != 0) return c < 0;
    return ra.id < rb.id;
  });
  std::vector<Digest> rec_leaves;
  rec_leaves.reserve(records.size());
  std::string buf;
  for (size_t i : order) {
    const RecordRef& r = records[i];
    // A record without a document hashes as if its document were JSON null.
    rec_leaves.push_back(record_leaf_into(buf, r.collection, r.id,
                                          r.document ? *r.document : json::null_value(),
                                          r.valid_from, r.valid_to));
  }
  const Digest records_root = subtree(kTagRecordsRoot, std::move(rec_leaves));

  const Digest state = h({kTagStateRoot, as_view(namespace_root), as_view(records_root)});

  StateRoot out;
  out.version = std::string(kVersion);
  out.namespace_root = to_hex(namespace_root);
  out.records_root = to_hex(records_root);
  out.state_root = to_hex(state);
  // Counted after repeats are dropped, whereas every record given counts, repeated or not.
  out.collection_count = names.size();
  out.record_count = records.size();
  return out;
}

// Writes into the caller's object so that RootRecord can put `at_seq` beside these keys in one
// flat object.
void StateRoot::append_to(json::object& out) const {
  out["version"] = version;
  out["namespace_root"] = namespace_root;
  out["records_root"] = records_root;
  out["state_root"] = state_root;
  out["collection_count"] = collection_count;
  out["record_count"] = record_count;
}

json::object StateRoot::to_json() const {
  json::object out;
  append_to(out);
  return out;
}

// All or nothing: one missing field or one of the wrong kind refuses the whole value, while extra
// keys are ignored. RootRecord relies on that, since it passes an object that also holds `at_seq`.
std::optional<StateRoot> StateRoot::from_json(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  StateRoot r;
  for (auto [key, field] :
       {std::pair{"version", &r.version}, std::pair{"namespace_root", &r.namespace_root},
        std::pair{"records_root", &r.records_root}, std::pair{"state_root", &r.state_root}}) {
    const json::value* f = o->if_contains(key);
    if (!f || !f->is_string()) return std::nullopt;
    *field = std::string(f->get_string());
  }
  for (auto [key, field] : {std::pair{"collection_count", &r.collection_count},
                            std::pair{"record_count", &r.record_count}}) {
    const json::value* f = o->if_contains(key);
    if (!f) return std::nullopt;
    std::optional<uint64_t> n = read_u64(*f);
    if (!n) return std::nullopt;
    *field = *n;
  }
  return r;
}

json::object RootRecord::to_json() const {
  json::object out;
  out["at_seq"] = at_seq;
  root.append_to(out);
  return out;
}

std::optional<RootRecord> RootRecord::from_json(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::value* at = o->if_contains("at_seq");
  if (!at) return std::nullopt;
  std::optional<uint64_t> s = read_u64(*at);
  if (!s) return std::nullopt;
  // The root's fields lie in the same object as `at_seq`, so the whole value is handed on.
  std::optional<StateRoot> root = StateRoot::from_json(v);
  if (!root) return std::nullopt;
  return RootRecord{*s, std::move(*root)};
}

// Padded to 20 digits, the width of the largest uint64_t, so that ids sort as text in numeric
// order: 42 becomes 00000000000000000042 and comes before 100.
std::string record_id(uint64_t s) {
  return fmt::format("{:020}", s);
}

}  // namespace kelm::root

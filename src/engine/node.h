// Node: one immutable version of one document, and the exact bytes it is
// stored as. The stored body decides the node's hash, so encoding is fixed to
// the byte: two writers that encode the same node produce the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/record.h"

namespace kelm::store {

// What a node holds in memory, measured once for a node that is about to be
// shared and so never changes again; 0 until then. A copy starts unmeasured,
// since a copy may be changed.
struct MeasuredBytes {
  size_t value = 0;
  MeasuredBytes() = default;
  MeasuredBytes(const MeasuredBytes&) noexcept {}
  MeasuredBytes& operator=(const MeasuredBytes&) noexcept {
    value = 0;
    return *this;
  }
};

struct Node {
  std::string id;
  std::string coll;
  uint64_t seq = 0;
  json::value data;
  std::optional<std::string> prev;
  std::vector<std::string> caused_by;
  double ts = 0.0;  // seconds since the Unix epoch
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_to;
  std::string hash;    // empty until stored or read; never part of the stored body
  MeasuredBytes held;  // node_bytes, kept by the store for the nodes it caches
};

// Appends the stored body of `node` (compact JSON, nine keys, no `hash`).
void encode_body(std::string& out, const Node& node);
std::string encode_body(const Node& node);

// Reads a stored body back. Keys may come in any order, unknown keys are
// skipped; the array form (ten values in field order, the last optional) is
// accepted. Throws json::ParseError with the reader's text and position
// ("missing field `ts` at line 1 column 97", "duplicate field `id` ...").
Node decode_body(std::string_view bytes);
// The declared record a stored body is read as.
const json::RecordSpec& body_spec();

// The node's own JSON form: the body's nine keys, then `hash` when not empty.
json::value to_json(const Node& node);

// Object hash: the first 32 bytes of BLAKE2b-512 of `bytes`, as 64 lowercase
// hex digits.
std::string blake2b(std::string_view bytes);

}  // namespace kelm::store

namespace kelm::segment {

// The same digest unencoded.
crypto::Digest32 blake2b_raw(std::string_view bytes);

}  // namespace kelm::segment

// State roots: one 32-byte Merkle commitment over a database's collection
// names and live records, and the root records that keep such a commitment
// for a sequence number. Every byte hashed here is part of the stored format;
// two implementations must agree on it exactly.
//
// Everything in this header is a pure function of its arguments; no state is
// shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"

namespace kelm::root {

inline constexpr std::string_view kVersion = "state_root_v1";
inline constexpr std::string_view kNanMessage = "NaN cannot be committed to a state root";

// Domain tags, hashed as raw bytes without length or terminator.
inline constexpr std::string_view kTagStateRoot = "kelm:state_root_v1:state_root";
inline constexpr std::string_view kTagRecordLeaf = "kelm:state_root_v1:record_leaf";
inline constexpr std::string_view kTagRecordsRoot = "kelm:state_root_v1:records_root";
inline constexpr std::string_view kTagNamespaceLeaf = "kelm:state_root_v1:namespace_leaf";
inline constexpr std::string_view kTagNamespaceRoot = "kelm:state_root_v1:namespace_root";
inline constexpr std::string_view kTagEmpty = "kelm:state_root_v1:empty";
inline constexpr std::string_view kTagNode = "kelm:state_root_v1:node";

using Digest = crypto::Digest32;

// One input record, borrowed from a node that the caller keeps alive.
struct RecordRef {
  std::string_view collection;
  std::string_view id;
  const json::value* document = nullptr;
  std::optional<std::string_view> valid_from;
  std::optional<std::string_view> valid_to;
};

struct StateRoot {
  std::string version;
  std::string namespace_root;
  std::string records_root;
  std::string state_root;
  uint64_t collection_count = 0;
  uint64_t record_count = 0;

  bool operator==(const StateRoot&) const = default;

  // The six keys in field order.
  json::object to_json() const;
  void append_to(json::object& out) const;
  // Needs all six keys with their types (texts, unsigned integers); other
  // keys are ignored. nullopt when anything is missing or mistyped.
  static std::optional<StateRoot> from_json(const json::value& v);
};

// A stored root: the sequence number it describes and its state root, both
// written side by side in one flat JSON object.
struct RootRecord {
  uint64_t at_seq = 0;
  StateRoot root;

  bool operator==(const RootRecord&) const = default;

  json::object to_json() const;
  static std::optional<RootRecord> from_json(const json::value& v);
};

// The id of the `_kelm.roots` document for sequence number s: 20 zero-padded
// decimal digits, so ids sort in sequence order.
std::string record_id(uint64_t s);

// First 32 bytes of BLAKE2b-512 over the parts concatenated.
Digest h(std::initializer_list<std::string_view> parts);

// Appends 0x00 for an absent text; 0x01, the length (u64 LE) and the bytes otherwise.
void lp_opt(std::string& buf, std::optional<std::string_view> text);
// Appends the canonical encoding of v. Throws kelm::Error(kNanMessage) on a
// NaN anywhere inside; the buffer is then left partly written.
void encode_value(std::string& buf, const json::value& v);

Digest namespace_leaf(std::string_view name);
Digest record_leaf(std::string_view collection, std::string_view id, const json::value& document,
                   std::optional<std::string_view> valid_from,
                   std::optional<std::string_view> valid_to);
// Tagged Merkle root over the leaves: pairs hashed under the node tag, an odd
// last value carried up unchanged, the leaf count hashed into the result.
Digest subtree(std::string_view tag, std::vector<Digest> leaves);

// The state root over the names (any order, duplicates allowed) and the
// records (any order; equal (collection, id) keep their input order).
// Throws kelm::Error(kNanMessage).
StateRoot compute(std::vector<std::string_view> names, const std::vector<RecordRef>& records);

}  // namespace kelm::root

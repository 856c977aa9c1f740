// SEQMAP: the sequence map (sequence number -> node hash) of a database
// folder, written whole by a clean stop beside the MANIFEST, so that a warm
// start serves the change feed exactly as a cold scan would have rebuilt it.
//
// File layout, all integers little-endian: the 8 bytes "KELMSEQ1"; the next
// sequence number the map was written at (8 bytes); the entry count (8
// bytes); per entry the sequence number (8 bytes) and the raw 32-byte hash;
// then the first 32 bytes of the BLAKE2b-512 digest of everything before.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/sharded_map.h"

namespace kelm::seqmap {

inline constexpr std::string_view kFile = "SEQMAP";
inline constexpr std::string_view kTmpFile = "SEQMAP.tmp";

// Sequence number -> node hash, each hash kept as its 32 bytes (one entry per
// stored node, so 64-digit strings would double the map).
using SeqMap = ShardedMap<uint64_t, hex::Hash32>;

// The 32 bytes of a node hash for the map. Throws kelm::Error for anything
// that is not 64 lowercase hexadecimal digits.
hex::Hash32 entry(std::string_view hash);

// Writes `map` as the folder's SEQMAP for `next_seq`, durably (a synced
// temporary file renamed over the old one). Throws kelm::Error.
void write(const std::filesystem::path& dir, uint64_t next_seq, const SeqMap& map);

// Fills `map` from the folder's SEQMAP. False, with `map` untouched, when the
// file is missing, damaged, or was written at another next sequence number
// than `next_seq` (it then belongs to another state of the folder).
bool load(const std::filesystem::path& dir, uint64_t next_seq, SeqMap& map);

// Removes the file; the next warm start then needs a cold scan.
void remove(const std::filesystem::path& dir) noexcept;

}  // namespace kelm::seqmap

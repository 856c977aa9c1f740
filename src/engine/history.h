// Reads of a database's history and of its sorted indexes: versions as of a
// sequence number, live and deleted ids, whole collections, index lookups,
// range scans and ordered reads, and the creation of sorted indexes. The
// operations themselves are members of Db (db_history.cpp, db_sorted.cpp);
// this header holds the small rules of history records they share with other
// modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kelm::db {

// `_kelm.meta/history_floor` names the sequence number below which past
// states are no longer promised to be reconstructible.
inline constexpr std::string_view kHistoryFloorId = "history_floor";

// The floor a history-floor document's data records: its key `floor` when it
// holds an unsigned 64-bit integer, 0 for every other shape.
uint64_t floor_of(const json::value& data);

// The graveyard keeps, for each deleted id, the tombstone of every life the
// document had: the hashes one per line, newest first, so that a history
// read can reach a life that ended before a re-creation. An entry of one
// hash (all that older folders hold) reads as a single life.
std::string add_tombstone(std::string_view newest, const std::optional<std::string>& older);
std::vector<std::string_view> tombstones(std::string_view entry);

// Whether a `_kelm.collections` record's data marks the collection dropped:
// only an object whose `dropped` is the boolean true does.
bool is_dropped_record(const json::value& data);

}  // namespace kelm::db

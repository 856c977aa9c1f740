// Cold scan: when a database folder opens without a usable MANIFEST (or after
// an unclean stop), its counters are rebuilt by reading every stored object
// once, in parallel, on a background thread while reads are served: the next
// sequence number, the head, the tip, the collection tips and the sequence
// map, and the id indexes when they are empty or cannot be trusted. At its end
// MANIFEST is rewritten and the database becomes ready.
//
// Db::start_cold_scan (declared in db.h, defined in scan.cpp) runs it on a
// thread the Db owns; run() is the same work on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kelm::db {
class Db;
}

namespace kelm::scan {

// Runs the whole scan on the calling thread and makes the database ready,
// unless the database is dropped meanwhile. Never throws; what cannot be
// read is left out.
void run(db::Db& db);

// Positions at which a scan of n objects prints a progress line: every
// max(n / 10, 1000), position 0 excluded.
uint64_t progress_step(uint64_t n);

// When the node (id, data, prev) is a tombstone, the id of the document it
// deleted. A tombstone is recognised by its whole shape: id "_del_" + the
// deleted id, data an object whose "_deleted" is that id and whose "_prev"
// equals the node's prev.
std::optional<std::string> tombstone_target(std::string_view id, const json::value& data,
                                            const std::optional<std::string>& prev);

}  // namespace kelm::scan

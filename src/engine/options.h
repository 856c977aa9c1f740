// The storage engine's settings: what Db::open needs to know beyond the folder
// and the key. The daemon fills them once at start-up; tests build them.
#pragma once

#include <cstddef>

#include "common/environment.h"

namespace kelm::db {

// The node cache each database gets unless told otherwise: a thirty-second
// of the machine's memory, at least 64 MiB.
size_t default_node_cache_bytes();

// Pending id-index leaves at which a writer writes them out itself before it
// answers, unless the options say otherwise.
inline constexpr size_t kDefaultLeafBacklogLimit = 131072;

struct Options {
  // New databases keep their objects in the segment store (KELM_DAG_V3).
  bool segments = false;
  // Open without taking the folder's lock (KELM_SHARED_OPEN).
  bool shared_open = false;
  // Plain fsync instead of the full barrier where the platform has one
  // (KELM_FAST_FSYNC).
  bool fast_fsync = false;
  // Bytes of decoded nodes each database keeps in memory (KELM_NODE_CACHE_MB,
  // whole mebibytes; 0 keeps none).
  size_t node_cache_bytes = default_node_cache_bytes();
  // Pending id-index leaves at which a writer writes them out itself before
  // it answers; the ticker starts early at half of it. Tests set it small.
  size_t leaf_backlog_limit = kDefaultLeafBacklogLimit;
};

// The engine's variables: KELM_DAG_V3 and KELM_FAST_FSYNC are on when,
// trimmed, "1" or (any letter case) "on", "yes", "true"; KELM_SHARED_OPEN only
// when, trimmed, exactly "1". KELM_NODE_CACHE_MB counts when it is a whole
// number of mebibytes (white space around it allowed); otherwise the default
// stands.
Options read_options(const Environment& env);

}  // namespace kelm::db

// The storage engine's settings: what Db::open needs to know beyond the folder
// and the key. The daemon fills them once at start-up; tests build them.
#pragma once

#include "common/environment.h"

namespace kelm::db {

struct Options {
  // New databases keep their objects in the segment store (KELM_DAG_V3).
  bool segments = false;
  // Open without taking the folder's lock (KELM_SHARED_OPEN).
  bool shared_open = false;
  // Plain fsync instead of the full barrier where the platform has one
  // (KELM_FAST_FSYNC).
  bool fast_fsync = false;
};

// The engine's variables: KELM_DAG_V3 and KELM_FAST_FSYNC are on when,
// trimmed, "1" or (any letter case) "on", "yes", "true"; KELM_SHARED_OPEN only
// when, trimmed, exactly "1".
Options read_options(const Environment& env);

}  // namespace kelm::db

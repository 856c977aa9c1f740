// One-time migration of a first-version database: its history was one
// append-only log file, log.aof, one JSON operation per line (optionally
// sealed). Db::migrate_v1 (defined in migrate.cpp) replays the log's puts as
// nodes that keep the log's sequence numbers, records them in the id index and
// the causal graph, and renames the log to log.aof.v1.bak. Counters, head and
// tips are left to the cold scan that follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "engine/seal.h"

namespace kelm::migrate {

inline constexpr std::string_view kLogFile = "log.aof";
inline constexpr std::string_view kBackupFile = "log.aof.v1.bak";

// One put read from the log.
struct V1Op {
  std::string coll;
  std::string id;
  json::value doc;
  uint64_t seq = 0;
  double ts = 0.0;
  std::vector<std::string> causes;  // the "caused_by" sequence numbers, as decimal texts
  std::optional<std::string> valid_from;
  std::optional<std::string> valid_to;
};

struct CorruptLine {
  size_t line = 0;  // counted from 1, blank lines included
  std::string message;
};

// The puts of a log, in file order, and the first corrupt line when reading
// stopped at one (nothing after it is read).
struct LogContents {
  std::vector<V1Op> ops;
  std::optional<CorruptLine> corrupt;
};

// Parses the whole log text. `dek` opens encrypted lines; without it such a
// line is corrupt. Lines that are valid JSON but not a put of a non-empty
// collection and id are passed over.
LogContents read_log(std::string_view text, const std::optional<store::Dek>& dek);

// The log's base64: every "=" dropped wherever it stands, trailing bits that
// make no whole byte dropped. Throws "invalid base64 char: {}" for any byte
// outside the standard alphabet.
std::string decode_base64(std::string_view text);

}  // namespace kelm::migrate

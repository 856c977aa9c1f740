// The PostgreSQL connection state machine after a valid start-up, on a small
// read-only database: any bytes from the peer are answered with well-formed
// backend messages, never a crash, and the answer does not depend on how the
// bytes are split into reads.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/db.h"
#include "pgwire/codec.h"
#include "pgwire/connection.h"

using namespace kelm::pgwire;

namespace {

// Documents of every JSON kind, so that results meet each cell encoder.
std::shared_ptr<kelm::db::Db> build_db() {
  auto db = kelm::db::Db::in_memory();
  db->put("t", "a", kelm::json::parse(R"({"a":1,"b":"x y","c":true,"d":null,"e":[1,{"k":2}]})"));
  db->put("t", "b",
          kelm::json::parse(R"({"a":2.5,"b":"it's","c":false,"f":-9223372036854775808})"));
  db->put("t", "c", kelm::json::parse(R"({"a":"1e400","b":18446744073709551615})"));
  db->put("u", "1", kelm::json::parse(R"({"name":"Zo\u00eb","age":31})"));
  return db;
}

const std::shared_ptr<kelm::db::Db>& database() {
  static std::shared_ptr<kelm::db::Db> db = build_db();
  return db;
}

std::string startup() {
  std::string body = std::string("user\0kelm\0database\0kelm\0\0", 26);
  Out o;
  o.i32(static_cast<int32_t>(8 + body.size()));
  o.i32(kProtocol30);
  o.bytes(body);
  return o.buf();
}

// Every message: a type byte and a length of at least 4 that fits.
void check_messages(std::string_view out) {
  size_t i = 0;
  while (i < out.size()) {
    if (out.size() - i < 5) std::abort();
    int32_t len = be_i32(out.data() + i + 1);
    if (len < 4 || static_cast<size_t>(len) > out.size() - i - 1) std::abort();
    i += 1 + static_cast<size_t>(len);
  }
}

// Runs the input through a fresh connection, cut into reads at `cut`.
std::string run(std::string_view input, size_t cut, bool& closed) {
  // Read-only, so that one run leaves nothing behind for the next.
  ConnectionConfig config;
  config.read_only = true;
  Connection c(config);
  c.feed(startup());
  c.resolved(database(), std::nullopt);
  c.pending().clear();
  std::string out;
  closed = false;
  for (std::string_view part : {input.substr(0, cut), input.substr(cut)}) {
    if (closed) break;
    Connection::Next next = c.feed(part);
    if (next == Connection::Next::Resolve) std::abort();
    out += c.pending();
    c.pending().clear();
    closed = next == Connection::Next::Close;
  }
  return out;
}

bool reads_the_clock(std::string_view input) {
  std::string lower(input);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view fn : {"now", "clock_timestamp", "current_timestamp"})
    if (lower.find(fn) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool closed_whole = false, closed_split = false;
  std::string whole = run(input, input.size(), closed_whole);
  check_messages(whole);
  std::string split = run(input, input.size() / 2, closed_split);
  // The clock functions are the one honest source of different answers.
  if ((whole != split && !reads_the_clock(input)) || closed_whole != closed_split) std::abort();
  return 0;
}

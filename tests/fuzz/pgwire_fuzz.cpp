// The PostgreSQL connection state machine after a valid start-up: any bytes
// from the peer are answered with well-formed backend messages, never a
// crash, and the answer does not depend on how the bytes are split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pgwire/codec.h"
#include "pgwire/connection.h"

using namespace kelm::pgwire;

namespace {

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
  Connection c(ConnectionConfig{});
  c.feed(startup());
  c.resolved(nullptr, std::nullopt);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool closed_whole = false, closed_split = false;
  std::string whole = run(input, input.size(), closed_whole);
  check_messages(whole);
  std::string split = run(input, input.size() / 2, closed_split);
  if (whole != split || closed_whole != closed_split) std::abort();
  return 0;
}

// Stored node bodies: any bytes either fail with a ParseError or decode to a
// node whose encoding decodes back to a node with the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  store::Node n;
  try {
    n = store::decode_body(bytes);
  } catch (const json::ParseError&) {
    return 0;
  }
  const std::string body = store::encode_body(n);
  store::Node back;
  try {
    back = store::decode_body(body);
  } catch (const json::ParseError& e) {
    std::fprintf(stderr, "encoded body does not decode: %s\n%s\n", e.what(), body.c_str());
    std::abort();
  }
  const std::string again = store::encode_body(back);
  if (again != body) {
    std::fprintf(stderr, "encoding is not stable:\n%s\n%s\n", body.c_str(), again.c_str());
    std::abort();
  }
  // The node's own JSON form must be writable too.
  (void)json::to_string(store::to_json(back));
  return 0;
}

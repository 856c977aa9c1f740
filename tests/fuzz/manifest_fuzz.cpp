// MANIFEST files: any bytes either fail with a kelm::Error or read as a
// manifest that encodes to text reading back to the same manifest.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelm;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  manifest::Manifest m;
  try {
    m = manifest::parse(text);
  } catch (const Error&) {
    return 0;
  }
  const std::string once = manifest::encode(m);
  manifest::Manifest back;
  try {
    back = manifest::parse(once);
  } catch (const Error& e) {
    std::fprintf(stderr, "encoded manifest does not parse: %s\n%s\n", e.what(), once.c_str());
    std::abort();
  }
  auto tips = m.coll_tips;
  std::sort(tips.begin(), tips.end());
  if (back.seq != m.seq || back.head != m.head || back.tip_hash != m.tip_hash ||
      back.coll_tips != tips || manifest::encode(back) != once) {
    std::fprintf(stderr, "manifest round trip changed it:\n%s\n%s\n", once.c_str(),
                 manifest::encode(back).c_str());
    std::abort();
  }
  return 0;
}

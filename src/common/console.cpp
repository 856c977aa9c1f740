/*
 * Hands text to a C stream by length, so it needs no terminating zero, then flushes.
 */
#include "common/console.h"

#include <cstdio>

namespace kelm {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelm

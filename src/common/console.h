// Lines for the operator on standard output and standard error. Each write
// is flushed at once: tests and supervisors wait for these lines.
#pragma once

#include <string_view>

namespace kelm {

void print_out(std::string_view text);
void print_err(std::string_view text);

}  // namespace kelm

// The older name of the shared temporary-directory helper (support/tempdir.h).
#pragma once

#include "support/tempdir.h"

namespace kelm::testing {
using TempDir = kelm::test::TempDir;
}  // namespace kelm::testing

#include "engine/options.h"

namespace kelm::db {

Options read_options(const Environment& env) {
  static const SwitchSpelling kEngineSwitch{true, true, {"1", "on", "yes", "true"}};
  static const SwitchSpelling kSharedOpen{true, false, {"1"}};
  Options o;
  o.segments = switch_on(env.get("KELM_DAG_V3"), kEngineSwitch);
  o.fast_fsync = switch_on(env.get("KELM_FAST_FSYNC"), kEngineSwitch);
  o.shared_open = switch_on(env.get("KELM_SHARED_OPEN"), kSharedOpen);
  return o;
}

}  // namespace kelm::db

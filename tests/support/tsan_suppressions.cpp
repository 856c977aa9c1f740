// oneTBB comes uninstrumented, so the thread sanitizer cannot see the
// synchronisation inside libtbb. Two consequences are handled here:
// - a loop body running on a TBB worker would seem to race with the data its
//   caller wrote before the loop, so under the thread sanitizer TBB runs no
//   workers: a parallel loop runs on the thread that starts it, and every
//   access of our code in it is still checked against all other threads;
// - TBB recycles task objects between threads through its own pools, so the
//   inlined task, range, partitioner and pool code seems to race with itself. Those
//   reports are ignored only where the racing access itself is in TBB's code
//   (race_top), never because TBB code is somewhere further up the stack.
#if defined(__SANITIZE_THREAD__)
#include <tbb/global_control.h>

namespace {
const tbb::global_control one_tbb_thread(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so.12\n"
         "race_top:/oneapi/tbb/\n";
}
#endif

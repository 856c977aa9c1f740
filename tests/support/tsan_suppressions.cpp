// oneTBB comes uninstrumented, so the thread sanitizer sees the memory calls
// libtbb makes for its own bookkeeping without the synchronisation around
// them, and reports races between TBB's threads inside libtbb and inside the
// scheduler code that TBB's headers inline into ours (partitioner, task and
// small-object pool). Only that code is ignored; our own code running on TBB
// threads is checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so.12\n"
         "race:oneapi/tbb/partitioner.h\n"
         "race:oneapi/tbb/parallel_for.h\n"
         "race:oneapi/tbb/detail/_task.h\n"
         "race:oneapi/tbb/detail/_small_object_pool.h\n";
}
#endif

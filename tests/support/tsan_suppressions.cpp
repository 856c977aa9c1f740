// oneTBB comes uninstrumented, so the thread sanitizer sees the memory calls
// libtbb makes for its own bookkeeping without the synchronisation around
// them, and reports races between TBB's threads inside libtbb. Only calls made
// from libtbb itself are ignored; our code running on TBB threads is checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libtbb.so.12\n";
}
#endif

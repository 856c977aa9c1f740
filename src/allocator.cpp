// How the process's allocator, jemalloc, is set up: read once, when the first
// allocation starts it. MALLOC_CONF in the environment is read after this and
// overrides it.
//
// thp:always backs the allocator's memory with huge pages where the kernel
// can. A batch of 1,000 documents, a query of 100,000 rows and a busy write
// path each allocate tens of megabytes that jemalloc hands back to the kernel
// as it ages out; on 4 KiB pages every reuse then faults each page in again.
// On this project's test machine that took half of a 100,000-row KELMQL read
// (twice as fast with huge pages) and a fifth of single-document puts at 16
// and 64 connections. The cost is memory: about 14% more resident for a
// warm-started database of 1,000,000 documents (412 MB against 361 MB).
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always";
}

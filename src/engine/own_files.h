// Bulk passes over many small files (verifying or scanning a store of loose
// objects) on threads that each have a file table of their own. Every open
// and close takes the lock of the process's file table; with every core
// opening and closing small files at once, that lock rather than the reads
// sets the pace. A thread with a table of its own opens and closes without
// it.
#pragma once

#include <cstddef>
#include <functional>

namespace kelm::fsutil {

// Runs fn(begin, end) over consecutive pieces of [0, count), `piece` items
// each (the last may be shorter), on threads of its own, as many as the
// task pool has workers, and returns when all pieces are done. The first
// exception fn throws is thrown again then; pieces not started by that time
// are skipped.
//
// Each thread starts with a file table that holds only standard input,
// output and error. fn must open every file it uses itself: a handle opened
// anywhere else means nothing on these threads, or another file. Where the
// system cannot give a thread a table of its own, the threads share the
// process's.
void for_each_with_own_files(size_t count, size_t piece,
                             const std::function<void(size_t begin, size_t end)>& fn);

}  // namespace kelm::fsutil

#pragma once
// The C allocator's settings for the whole process, set once at its start (main) before any large block is
// allocated, and by the benchmarks that measure the program's own work.
namespace pellora::heap {

void keep_large_blocks();

}  // namespace pellora::heap

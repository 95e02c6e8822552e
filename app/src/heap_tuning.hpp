#pragma once
// The C allocator's settings for the whole process, set once at its start (main) before any large block is
// allocated, and by the benchmarks that measure the program's own work.
namespace pellora::heap {

void keep_large_blocks();

// Gives the system back the pages of every heap that nothing uses, after work that freed much at once (a scan).
void give_back_freed();

}  // namespace pellora::heap

#include "heap_tuning.hpp"

#include <malloc.h>

namespace pellora::heap {

// Blocks of up to 32 MiB come from the heap, and up to 64 MiB of released heap stays with the process, instead
// of each large block being mapped fresh from the kernel and unmapped when it goes: a book of thousands of
// entries, its text and the vault's plaintext pass through blocks of megabytes on every write, and a fresh
// mapping faults in each of its pages again, which costs more than all the work done in them. The import
// benchmark's mixed shape (10,000 entries keeping their passwords in the vault and the credential store in turn,
// an in-memory credential store) took 39 ms with these settings and 120 ms without. What stays with the process
// is released memory, which the program's release wipes first (wiped_heap.cpp).
//
// Every heap (arena) keeps that much released memory, and the system gives each thread that allocates while
// another holds its heap a heap of its own, up to eight per processor: a neighbour scan runs a thread per local
// address and adapter, each making the units it hears on its own heap, so with the default a launcher grew by
// some 40 MiB at every scan of a flooded link (10 adapters with 4 addresses each: 220 MiB to 480 MiB over eight
// scans) and would keep on to 64 arenas of 64 MiB. Two heaps keep it where it started (200 to 240 MiB over the
// same scans), and the scan answered no later (1.9 s against 2.0 to 2.6 s).
void keep_large_blocks() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_ARENA_MAX, 2);
}

// Up to 64 MiB of released memory stays with each of the two heaps (above), and what a flooded neighbour scan
// released lies between blocks still in use, where no heap gives it back by itself: the scan bench's flood of
// tiny replies through ten adapters of four addresses each left the launcher at 221, 241, 258, 251, 248 and 259 MiB
// before each of six scans, its peak rising from 255 to 292 MiB. Given back after each scan, it stayed at 195 to
// 217 MiB, its peak at 252 MiB from the third scan on, and the scans answered no later.
void give_back_freed() { malloc_trim(0); }

}  // namespace pellora::heap

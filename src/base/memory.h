// The process's heap: one allocator arena shared by all threads, no per-thread caches of
// freed blocks, and handing back to the system the pages that the end of a burst of work
// (a printer poll, a print job) left free. An idle agent's private memory is mostly heap,
// and glibc by default keeps an arena per busy thread, up to a few hundred freed blocks
// per thread, and the free pages inside each arena until asked.
#pragma once

namespace larkspire {

// Call first thing in main, before any thread starts: arenas made before it stay. The
// per-thread caches of freed blocks can only be turned off before the program starts
// (GLIBC_TUNABLES "glibc.malloc.tcache_count=0"): the service manager's unit sets it, and
// a process started by hand keeps them, at a little more memory. See kHeapTunables.
void TuneHeap();

// What the service's environment sets before the agent starts: with twenty threads the
// per-thread caches pin some 300 KiB of otherwise free pages, which neither other threads
// nor malloc_trim can touch.
inline constexpr const char* kHeapTunables = "glibc.malloc.tcache_count=0";

// Returns the heap's free pages to the system. Costs a walk over the free lists: call it
// when a burst of work has ended, not in a loop.
void ReleaseFreeMemory();

}  // namespace larkspire

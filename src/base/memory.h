// The process's heap: one allocator arena shared by all threads, no per-thread caches of
// freed blocks, and handing back to the system the pages that the end of a burst of work
// (a printer poll, a print job) left free. An idle agent's private memory is mostly heap,
// and glibc by default keeps an arena per busy thread, up to a few hundred freed blocks
// per thread, and the free pages inside each arena until asked.
#pragma once

namespace larkspire {

// Call first thing in main, before any thread starts or any file is opened: arenas made
// before it stay. The per-thread caches can only be turned off when the program starts,
// so with glibc this starts the program once more in the same process (same id,
// arguments and environment, plus GLIBC_TUNABLES); if that fails it goes on with them.
void TuneHeap(char** argv);

// Returns the heap's free pages to the system. Costs a walk over the free lists: call it
// when a burst of work has ended, not in a loop.
void ReleaseFreeMemory();

}  // namespace larkspire

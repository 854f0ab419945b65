// The process's heap: one allocator arena shared by all threads, and handing back to the
// system the pages that the end of a burst of work (a print job, a printer listing, a
// connection's hello) left free. An idle agent's resident memory is mostly heap, and
// glibc keeps an arena per busy thread and the free pages inside each until asked.
#pragma once

namespace larkspire {

// Call first thing in main, before any thread starts: arenas made before it stay.
void UseOneHeapArena();

// Returns the heap's free pages to the system. Costs a walk over the free lists: call it
// when a burst of work has ended, not in a loop.
void ReleaseFreeMemory();

}  // namespace larkspire

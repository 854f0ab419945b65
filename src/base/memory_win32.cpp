#include "base/memory.h"

namespace larkspire {

// The C runtime allocates from one heap for all threads, which decommits large free
// blocks by itself: nothing to set or ask for.
void TuneHeap() {}

void ReleaseFreeMemory() {}

}  // namespace larkspire

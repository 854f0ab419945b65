#include <malloc.h>

#include "base/memory.h"

namespace larkspire {

void TuneHeap() {
#ifdef __GLIBC__
  // The agent's threads mostly sleep and allocate little: an arena each (glibc makes up
  // to eight per core) only multiplies the free space kept, and their locks never contend.
  mallopt(M_ARENA_MAX, 1);
#endif
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace larkspire

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/memory.h"

namespace larkspire {

void TuneHeap(char** argv) {
#ifdef __GLIBC__
  // The agent's threads mostly sleep and allocate little: an arena each (glibc makes up
  // to eight per core) only multiplies the free space kept, and their locks never contend.
  mallopt(M_ARENA_MAX, 1);
  // A thread's cache holds freed blocks that neither other threads nor malloc_trim can
  // touch; with twenty threads they pin some 300 KiB of otherwise free pages.
  constexpr const char* kNoCache = "glibc.malloc.tcache_count=0";
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  std::string wanted = tunables ? tunables : "";
  if (wanted.find("glibc.malloc.tcache_count") != std::string::npos) return;
  wanted += wanted.empty() ? kNoCache : std::string(":") + kNoCache;
  if (setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Still here: no /proc, or the file is gone. The caches stay; so does everything else.
  if (tunables) {
    setenv("GLIBC_TUNABLES", tunables, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
#else
  (void)argv;
#endif
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace larkspire

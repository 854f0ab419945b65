#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/memory.h"

namespace larkspire {

void TuneHeap(char** argv) {
#ifdef __GLIBC__
  // The agent's threads mostly sleep and allocate little: an arena each (glibc makes up
  // to eight per core) only multiplies the free space kept, and their locks never contend.
  mallopt(M_ARENA_MAX, 1);
  // A set-id program gets GLIBC_TUNABLES filtered: it would start itself again and again.
  if (getauxval(AT_SECURE) != 0) return;
  // A thread's cache holds freed blocks that neither other threads nor malloc_trim can
  // touch; with twenty threads they pin some 300 KiB of otherwise free pages.
  constexpr std::string_view kNoCache = "glibc.malloc.tcache_count=0";
  const char* found = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> before =
      found ? std::optional<std::string>(found) : std::nullopt;
  if (before && before->find("glibc.malloc.tcache_count") != std::string::npos) return;
  const std::string wanted = before ? *before + ":" + std::string(kNoCache) : std::string(kNoCache);
  if (setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Still here: no /proc, or the file is gone. The caches stay; so does everything else.
  if (before) {
    setenv("GLIBC_TUNABLES", before->c_str(), 1);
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

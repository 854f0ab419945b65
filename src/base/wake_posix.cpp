#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/file.h"
#include "base/wake.h"

namespace larkspire {

Result<WakeHandle::Native> WakeHandle::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return LastFileError("create a wake-up handle");
  return fd;
}

void WakeHandle::signal(Native native) {
  const uint64_t one = 1;
  // Fails only when the counter is full, and then it is signalled already.
  (void)!::write(native, &one, sizeof one);
}

void WakeHandle::close(Native native) { ::close(native); }

}  // namespace larkspire

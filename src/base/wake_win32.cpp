/*
 * Makes, sets and closes a Windows event as the wake-up handle; it is manual-reset, so signal
 * leaves it signalled until something resets it.
 */
#include "base/file.h"
#include "base/wake.h"
#include "base/win32.h"

namespace larkspire {

Result<WakeHandle::Native> WakeHandle::create() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return LastFileError("create a wake-up handle");
  return event;
}

void WakeHandle::signal(Native native) { ::SetEvent(native); }

void WakeHandle::close(Native native) { ::CloseHandle(native); }

}  // namespace larkspire

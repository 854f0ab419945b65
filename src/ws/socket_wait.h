// Waiting for a libcurl socket to become readable or writable, per OS (poll on POSIX,
// select on Windows, where WSAPoll has known faults).
#pragma once

#include <curl/curl.h>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::ws {

// Waits up to `timeout` for the socket to be ready for reading (or writing). True when it
// is ready or has an error condition (the next I/O call reports the error), false when the
// time passed.
Result<bool> WaitSocket(curl_socket_t sock, bool for_write, Duration timeout);

// Shuts both directions of the socket so that waits on it end at once; the descriptor
// itself stays open until its owner closes it.
void ShutdownSocket(curl_socket_t sock);

}  // namespace larkspire::ws

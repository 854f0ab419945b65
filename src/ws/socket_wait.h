// Waiting for a libcurl socket to become readable or writable, or for a wake-up handle,
// per OS: poll over both on POSIX; on Windows an event tied to the socket (WSAEventSelect)
// waited for beside the wake-up event, since select takes sockets only.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "base/error.h"
#include "base/wake.h"

namespace larkspire::ws {

class SocketWaiter {
 public:
  // Watches the socket from now until the waiter goes; the socket must outlive it.
  static Result<std::unique_ptr<SocketWaiter>> New(curl_socket_t sock);
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // Waits for the socket to be ready for reading (or writing) or to show an error
  // condition (true: the next I/O call reports the error), or for `wake` to be signalled
  // (false; also after an interrupted wait). One reader and one writer may wait at once.
  Result<bool> Wait(bool for_write, const WakeHandle& wake);

  struct Impl;

 private:
  explicit SocketWaiter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Shuts both directions of the socket, so that the peer sees the end at once; the
// descriptor itself stays open until its owner closes it.
void ShutdownSocket(curl_socket_t sock);

}  // namespace larkspire::ws

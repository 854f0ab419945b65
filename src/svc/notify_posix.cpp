#include "svc/notify_posix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/unique_fd.h"

namespace larkspire::svc {
namespace {

// systemd documents this protocol as stable for programs that speak it themselves: one
// datagram of text to the AF_UNIX socket named by NOTIFY_SOCKET, a file-system path or,
// when it starts with '@', a name in the abstract namespace. Writing it here spares the
// agent libsystemd and the libraries it loads.
Result<std::pair<sockaddr_un, socklen_t>> NotifyAddress(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = name.front() == '@';
  if (!abstract && name.front() != '/')
    return Error::New("NOTIFY_SOCKET is neither a path nor an abstract name: " + std::string(name));
  // A path keeps room for its terminating zero; an abstract name has none.
  if (name.size() > sizeof addr.sun_path - (abstract ? 0 : 1))
    return Error::New("NOTIFY_SOCKET is longer than a socket address allows");
  name.copy(addr.sun_path, name.size());
  if (abstract) addr.sun_path[0] = '\0';
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())};
}

}  // namespace

Error Notify(std::string_view state) {
  // The variable stays set: the watchdog and the stop notification need it later.
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') return {};
  const std::string context = "notify systemd " + std::string(state);
  auto addr = NotifyAddress(socket_name);
  if (!addr) return addr.error().Wrap(context);
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return SystemError(context, errno);
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  if (sent < 0) return SystemError(context, errno);
  if (static_cast<size_t>(sent) != state.size()) return Error::New(context + ": sent in part");
  return {};
}

std::optional<Duration> WatchdogInterval() {
  const auto number = [](const char* name) -> std::optional<uint64_t> {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    const std::string_view s(text);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  };
  const auto usec = number("WATCHDOG_USEC");
  if (!usec || *usec == 0) return std::nullopt;
  // A watchdog set for another process (the variables were inherited) is not ours to feed.
  if (std::getenv("WATCHDOG_PID") != nullptr) {
    const auto pid = number("WATCHDOG_PID");
    if (!pid || *pid != static_cast<uint64_t>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace larkspire::svc

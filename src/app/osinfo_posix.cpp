/*
 * Gathers the system facts on Linux: the kernel release from uname, the name from gethostname, and
 * the machine id from the first of two files that holds a non-blank id.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/osinfo.h"
#include "base/file.h"

namespace larkspire::app {

Result<std::string> osVersion() {
  utsname u{};
  if (::uname(&u) != 0) return LastFileError("uname");
  return std::string(u.release);
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer leaves a terminating zero even when the name is
  // truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return LastFileError("gethostname");
  return std::string(buf);
}

Result<std::string> machineKey() {
  Error last;
  // Each path is tried in order. A missing or blank file moves on to the next one, and the last
  // error met is the one returned.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = ReadFile(path);
    if (!text) {
      last = text.error();
      continue;
    }
    std::string id = *text;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
    last = Error::New(std::string(path) + " is empty");
  }
  return last.Wrap("machine id");
}

}  // namespace larkspire::app

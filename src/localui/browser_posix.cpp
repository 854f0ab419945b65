/*
 * Works out how to open the local UI in a browser on POSIX systems, and recognises access-denied
 * errors. browserCommand gives up unless DISPLAY or WAYLAND_DISPLAY is non-empty, then resolves
 * xdg-open to a full path by scanning PATH itself. getenv is passed in, so any environment can be
 * supplied.
 */
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/file.h"
#include "localui/open.h"

namespace larkspire::localui {

namespace {

// The program's path on PATH, or none (child processes are never started through PATH).
std::optional<std::string> onPath(const char* path, std::string_view program) {
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty PATH entry, from "a::b" or a trailing colon, is skipped instead of being read as
    // the current directory.
    if (dir.empty()) continue;
    const std::filesystem::path candidate = U8Path(dir) / U8Path(program);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return PathString(candidate);
  }
  return std::nullopt;
}

bool set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::optional<std::vector<std::string>> browserCommand(
    const std::function<const char*(const char*)>& getenv) {
  if (!set(getenv("DISPLAY")) && !set(getenv("WAYLAND_DISPLAY"))) return std::nullopt;
  auto opener = onPath(getenv("PATH"), "xdg-open");
  if (!opener) return std::nullopt;
  return std::vector<std::string>{*opener};
}

// Either errno value counts, since both report a refused permission.
bool accessDenied(const Error& err) { return err.Code() == EACCES || err.Code() == EPERM; }

}  // namespace larkspire::localui

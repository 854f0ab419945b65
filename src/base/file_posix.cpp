/*
 * These are the POSIX versions of the system-specific helpers: errno values go through the generic
 * category, and created files get mode 0600 and close-on-exec. WriteFileAtomic writes a sibling
 * .tmp file, syncs it, closes it, renames it over the target and then syncs the directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace larkspire {

Error SystemError(std::string_view context, int code) {
  return FileError(context, std::error_code(code, std::generic_category()));
}

Error LastFileError(std::string_view context) { return SystemError(context, errno); }

Result<std::FILE*> OpenAppendPrivate(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return LastFileError("open " + PathString(path));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // The error is built before close so that close cannot overwrite errno. The descriptor is
    // closed here because no FILE owns it.
    Error err = LastFileError("open " + PathString(path));
    ::close(fd);
    return err;
  }
  return f;
}

Error WriteFileAtomic(const fs::path& path, std::string_view data) {
  const fs::path tmp = fs::path(path).concat(".tmp");
  const std::string name = PathString(tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return LastFileError("open " + name);
  // fail reads errno first, closes the descriptor only while it is still open and removes the
  // temporary file, so no later failure leaves a partial file behind.
  auto fail = [&](std::string_view what) {
    Error err = LastFileError(std::string(what) + " " + name);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // An existing temporary file keeps its mode through O_TRUNC; make it private again.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    // A failed close must not be retried, so the descriptor is marked closed before fail runs.
    fd = -1;
    return fail("close");
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or sync the directory is ignored, because the rename has already replaced the
  // content.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace larkspire

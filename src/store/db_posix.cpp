#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "store/db.h"

namespace larkspire::store {

Error createPrivate(const std::filesystem::path& path) {
  // O_EXCL: an existing file is never opened here (see the header), and a link in the
  // file's place is not followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return LastFileError("create " + PathString(path));
}

}  // namespace larkspire::store

/*
 * Creates, writes and closes the document file through a POSIX descriptor. Create is the only way
 * to get one, Write loops until every byte is taken, and Close sets the handle to -1 before
 * closing, so a later Write fails and a later Close returns at once.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "fetch/new_file.h"

namespace larkspire::fetch {

Result<NewFile> NewFile::Create(const std::filesystem::path& path) {
  // O_EXCL: never opens what is already there, a link included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Kept aside because the error text is built before the EEXIST check.
    const int code = errno;
    Error err = LastFileError("open " + PathString(path));
    if (code == EEXIST) return ErrFileExists().WrapAs(err.message());
    return err;
  }
  return NewFile(path, fd);
}

Error NewFile::Write(std::string_view data) {
  if (handle_ < 0) return Error::New("write " + PathString(path_) + ": file is closed");
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal cut the call short; the same bytes are tried again.
      if (errno == EINTR) continue;
      return LastFileError("write " + PathString(path_));
    }
    // A short write leaves the rest for the next pass: n counts only the bytes taken.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error NewFile::Close() {
  if (handle_ < 0) return {};
  // Marked closed before close runs, so a failed close is never retried.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return LastFileError("close " + PathString(path_));
  return {};
}

}  // namespace larkspire::fetch

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "update/replace.h"

namespace larkspire::update {

namespace fs = std::filesystem;

namespace {

// A rename is durable once its folder is flushed.
Error syncDir(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastFileError("open " + PathString(dir));
  Error err;
  if (::fsync(fd) != 0) err = LastFileError("sync " + PathString(dir));
  ::close(fd);
  return err;
}

}  // namespace

Error writeNewExecutable(const fs::path& path, std::string_view content, const fs::path& like) {
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(like.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return LastFileError("write " + PathString(path));
  Error err;
  for (std::string_view rest = content; !rest.empty() && !err;) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = LastFileError("write " + PathString(path));
    else
      rest.remove_prefix(static_cast<size_t>(n));
  }
  // The umask does not apply to fchmod: the bits are exactly the old file's.
  if (!err && ::fchmod(fd, mode) != 0) err = LastFileError("chmod " + PathString(path));
  if (!err && ::fsync(fd) != 0) err = LastFileError("sync " + PathString(path));
  if (::close(fd) != 0 && !err) err = LastFileError("close " + PathString(path));
  if (err) ::unlink(path.c_str());
  return err;
}

Error renameFile(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return LastFileError("rename " + PathString(from) + " to " + PathString(to));
  }
  return syncDir(to.parent_path());
}

namespace {

// rename(2) replaces its target in one step, a running program's file included.
class PosixFileOps : public FileOps {
 public:
  Error writeNew(const fs::path& path, std::string_view content, const fs::path& like) override {
    return writeNewExecutable(path, content, like);
  }
  Error remove(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return LastFileError("remove " + PathString(path));
    }
    return syncDir(path.parent_path());
  }
  Error link(const fs::path& from, const fs::path& to) override {
    if (::link(from.c_str(), to.c_str()) == 0) return syncDir(to.parent_path());
    // A file system without hard links: a copy is as good a second name for a backup.
    return copyFile(from, to);
  }
  Error replace(const fs::path& from, const fs::path& to) override { return renameFile(from, to); }
  Error rename(const fs::path& from, const fs::path& to) override { return renameFile(from, to); }
};

}  // namespace

FileOps& systemFileOps() {
  static PosixFileOps ops;
  return ops;
}

}  // namespace larkspire::update

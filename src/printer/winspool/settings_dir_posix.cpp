// The POSIX side, on which the walk is tested with real symbolic links: a link is opened
// with O_PATH | O_NOFOLLOW (the link itself), a folder is listed through the descriptor
// that was opened, and unlink never follows the last element of a path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "printer/winspool/settings_dir.h"

namespace larkspire::printer::winspool {
namespace {

class posixEntry : public openEntry {
 public:
  posixEntry(std::string path, int fd, bool folder)
      : path_(std::move(path)), fd_(fd), folder_(folder) {}
  ~posixEntry() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool folder() const override { return folder_; }

  Result<std::vector<std::string>> list() override {
    // A descriptor of its own for reading: an O_PATH one cannot be read.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      Error err = LastFileError("list " + path_);
      if (fd >= 0) ::close(fd);
      return err;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    Error err = errno != 0 ? LastFileError("list " + path_) : Error();
    ::closedir(dir);
    if (err) return err;
    return names;
  }

  Error close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : LastFileError("close " + path_);
  }

 private:
  const std::string path_;
  int fd_;
  const bool folder_;
};

class posixTreeFS : public treeFS {
 public:
  Result<std::unique_ptr<openEntry>> openNoFollow(const std::string& path) override {
    const int fd = ::openat(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return LastFileError("open " + path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      Error err = LastFileError("open " + path);
      ::close(fd);
      return err;
    }
    return std::unique_ptr<openEntry>(std::make_unique<posixEntry>(path, fd, S_ISDIR(st.st_mode)));
  }

  Error remove(const std::string& path) override {
    // unlink refuses a folder (EISDIR on Linux, EPERM elsewhere) and never follows a link;
    // rmdir of a link fails rather than following it.
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) == 0) return {};
    if (errno != EISDIR && errno != EPERM) return LastFileError("delete " + path);
    if (::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR) == 0) return {};
    return LastFileError("delete " + path);
  }

  Error createProtected(const std::string& path) override {
    if (::mkdir(path.c_str(), 0700) != 0) return LastFileError("create " + path);
    return {};
  }

  // ENOTDIR too: a file in the middle of the path, which Windows reports as a path that
  // does not exist.
  bool notExist(const Error& err) const override {
    return err.Code() == ENOENT || err.Code() == ENOTDIR;
  }
};

}  // namespace

treeFS& systemTreeFS() {
  static posixTreeFS fs;
  return fs;
}

}  // namespace larkspire::printer::winspool

/*
 * Runs the Linux install checks directly on the file system. prepareInstall resolves the running
 * binary, and prepareInstallAt refuses it unless it and every folder above it are root's and
 * writable by nobody else. The data directory must sit directly inside the given parent;
 * secureDataDirPosix then runs the shared create, adopt or move-aside loop with mkdir, lstat, open
 * and rename. Folders are checked again through the descriptor that gets fchown and fchmod, and
 * content is walked by descriptor with links refused. checkDataDir applies the same checks without
 * changing anything, and also demands mode 0700.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "svc/folder_trust.h"
#include "svc/install_prepare.h"

namespace larkspire::svc {

namespace {

constexpr char kDefaultDataDirName[] = "larkspire";

// The same rules as the Windows check, in POSIX terms: only root may change the object.
Error checkRootOwned(const std::string& path, const struct stat& st, bool check_links) {
  if (st.st_uid != 0) return Error::New(Str(path, " is owned by uid ", st.st_uid, ", not root"));
  if (S_ISLNK(st.st_mode)) return Error::New(path + " is a link");
  // Hard links count only when check_links is set, as in content walks; folders are exempt because
  // their link count includes subfolders' ".." entries.
  if (check_links && !S_ISDIR(st.st_mode) && st.st_nlink >= 2) {
    return Error::New(Str(path, " has ", st.st_nlink, " hard links"));
  }
  // The sticky bit only keeps others from removing what they do not own; they may still
  // put their own files there, so it does not make a folder safe.
  if ((st.st_mode & S_IWOTH) != 0) return Error::New(path + " is writable by all users");
  // Group write is refused whatever the group, gid 0 included.
  if ((st.st_mode & S_IWGRP) != 0) {
    return Error::New(Str(path, " is writable by group ", st.st_gid));
  }
  return {};
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // E.g. /usr/local/bin gives /usr/local, /usr gives /, and a name with no slash also gives /.
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The entries of the open folder, in lexical order, each subfolder before its content;
// a link is refused before anything could be read through it.
Error checkEntries(int dir_fd, const std::string& dir) {
  // closedir closes the descriptor fdopendir was given, so a duplicate is used and dir_fd stays
  // open for fstatat and openat below.
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return LastFileError(dir);
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    Error err = LastFileError(dir);
    ::close(list_fd);
    return err;
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; clearing errno first tells the two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return SystemError(dir, read_errno);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so checkRootOwned refuses it instead of checking
    // its target.
    Error err = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
                    ? LastFileError(path)
                    : checkRootOwned(path, st, true);
    if (err) return err.WrapAs(err.message() + ". Remove the folder and run install again");
    if (S_ISDIR(st.st_mode)) {
      // Opened relative to the checked parent with O_NOFOLLOW, so a name swapped for a link after
      // fstatat fails to open instead of being followed.
      UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return LastFileError(path);
      if (Error below = checkEntries(sub.get(), path)) return below;
    }
  }
  return {};
}

Error adoptablePosix(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so a link at the path is reported as a link.
  if (::lstat(path.c_str(), &st) != 0) return LastFileError(path);
  if (S_ISLNK(st.st_mode)) return Error::New(path + " is a link");
  if (!S_ISDIR(st.st_mode)) return Error::New(path + " is not a folder");
  // A folder that was open to others may hold what they put there: not adopted. A mode
  // that only root can use is tightened by the reset.
  return checkRootOwned(path, st, false);
}

// Opens the folder itself and makes it root's alone (0700), after checking it again
// through the descriptor that is changed: the path may have been swapped meanwhile.
Result<UniqueFd> openAndSeal(const std::string& path, bool set_owner) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    Error err = SystemError("open", errno);
    return err.WrapAs(err.message() + ". Remove it and run install again");
  }
  // Only a folder just made by mkdir is given to root; an adopted one must already be root's to
  // pass the check below.
  if (set_owner && ::fchown(fd.get(), 0, 0) != 0) return SystemError("set owner", errno);
  struct stat st {};
  Error err = ::fstat(fd.get(), &st) != 0 ? LastFileError(path)
              : !S_ISDIR(st.st_mode)      ? Error::New(path + " is not a folder")
                                          : checkRootOwned(path, st, false);
  if (err) return err.WrapAs(err.message() + ". Remove it and run install again");
  // Reached only for a mode without group or other write, which is tightened: e.g. 0755 becomes
  // 0700.
  if (::fchmod(fd.get(), 0700) != 0) return SystemError("set permissions", errno);
  return fd;
}

}  // namespace

Error checkRootChain(const std::string& executable) {
  // A relative path would make the parent walk jump to / without passing the real folders: bin/x
  // goes to bin, then /.
  if (executable.empty() || executable[0] != '/') {
    return Error::New(executable + " is not an absolute path");
  }
  // E.g. /usr/local/bin/larkspire-agent checks itself, then /usr/local/bin, /usr/local, /usr and
  // finally /, where the loop ends.
  for (std::string path = executable;; path = parentOf(path)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return LastFileError(path);
    if (Error err = checkRootOwned(path, st, false)) return err;
    if (path == "/") return {};
  }
}

Error secureDataDirPosix(const std::string& path, SystemTime now, std::ostream& out) {
  return secureWithAttempts(path,
                            {.create = [&]() -> Error {
                               if (::mkdir(path.c_str(), 0700) != 0) {
                                 // EEXIST for anything at the path, a link or a file included,
                                 // sends the loop to the adopt check.
                                 if (errno == EEXIST) return AlreadyExists();
                                 return SystemError("create", errno);
                               }
                               // Owner root and 0700 whatever the umask and the caller's group.
                               auto fd = openAndSeal(path, true);
                               return fd ? Error() : fd.error();
                             },
                             .adoptable = [&] { return adoptablePosix(path); },
                             .reset = [&]() -> Error {
                               // An adopted folder keeps its owner; openAndSeal checks it again
                               // and sets 0700 before its content is walked.
                               auto fd = openAndSeal(path, false);
                               if (!fd) return fd.error();
                               return checkEntries(fd->get(), path);
                             },
                             .move_aside =
                                 [&](const std::string& to) {
                                   return ::rename(path.c_str(), to.c_str()) == 0
                                              ? Error()
                                              : SystemError("rename", errno);
                                 },
                             .now = [&] { return now; }},
                            out);
}

Result<std::string> prepareInstallAt(const PosixInstallPlaces& places, const std::string& data_dir,
                                     SystemTime now, std::ostream& out) {
  if (Error err = checkRootChain(places.executable)) {
    return err.WrapAs("refusing to install: " + err.message() +
                      ".\nThe service runs as root, so only root may be able to change its binary "
                      "and the folders above it. Copy it to /usr/local/bin and run install from "
                      "there");
  }
  std::error_code ec;
  // Trailing slashes are trimmed next, so /var/lib/larkspire/ and /var/lib/larkspire name the same
  // folder.
  std::string dir = PathString(fs::absolute(U8Path(data_dir), ec));
  if (ec) return FileError("data dir", ec);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The last component: larkspire for /var/lib/larkspire; /var/lib/ trims to /var/lib, whose
  // parent /var is refused.
  const std::string name = dir.substr(dir.rfind('/') + 1);
  // Empty, . and .. are refused so that /var/lib/. or /var/lib/.. cannot pass the parent test
  // while naming /var/lib or /var.
  if (parentOf(dir) != places.data_parent || name.empty() || name == "." || name == "..") {
    return Error::New(Str("refusing to install: data dir ", dir,
                          " must be a folder directly inside ", places.data_parent,
                          ", such as the default ", places.data_parent, "/", kDefaultDataDirName));
  }
  if (Error err = secureDataDirPosix(dir, now, out)) {
    return err.Wrap("refusing to install: data dir " + dir);
  }
  return places.executable;
}

Error checkDataDir(const std::string& data_dir) {
  // Only one trailing slash is dropped, and / alone stays as it is.
  const std::string path = data_dir.size() > 1 && data_dir.back() == '/'
                               ? data_dir.substr(0, data_dir.size() - 1)
                               : data_dir;
  // Unlike install, nothing is created, moved or tightened: a loose mode is reported instead.
  if (Error err = adoptablePosix(path)) return err;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return LastFileError(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LastFileError(path);
  // E.g. mode 0755 passes adoptablePosix but fails here as "has mode 0755, not 0700".
  if ((st.st_mode & 0777) != 0700) {
    return Error::New(Str(path, " has mode 0", std::oct, st.st_mode & 0777, ", not 0700"));
  }
  return checkEntries(fd.get(), path);
}

Result<std::string> prepareInstall(const std::string& data_dir) {
  char resolved[PATH_MAX];
  // realpath of /proc/self/exe gives the running binary's absolute path with links resolved, which
  // checkRootChain requires.
  if (::realpath("/proc/self/exe", resolved) == nullptr) {
    return LastFileError("resolve the executable's path");
  }
  return prepareInstallAt({.executable = resolved}, data_dir, std::chrono::system_clock::now(),
                          std::cout);
}

}  // namespace larkspire::svc

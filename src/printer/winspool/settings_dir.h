// The PDF program's private settings folder, emptied and made afresh with an access list
// of its own at every start. Whatever sits in its place or inside it is removed without
// ever following a link or junction: the walk is platform-neutral, over `treeFS`, whose
// implementation for each OS opens and deletes an entry as itself (a link, not its target).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace larkspire::printer::winspool {

// An entry of the file system opened as itself; a link or junction is never entered.
class openEntry {
 public:
  virtual ~openEntry() = default;
  // True for a real folder; false for a file, a symbolic link or a junction.
  virtual bool folder() const = 0;
  // The names of the opened folder's entries, without "." and "..", in listing order.
  virtual Result<std::vector<std::string>> list() = 0;
  // Releases the entry; an entry not closed is released, silently, when destroyed.
  virtual Error close() = 0;
};

// The calls that removing and re-creating the folder need, on UTF-8 paths.
class treeFS {
 public:
  virtual ~treeFS() = default;
  // The entry at path itself; "open <path>: <cause>".
  virtual Result<std::unique_ptr<openEntry>> openNoFollow(const std::string& path) = 0;
  // Deletes the entry at path as itself (an empty folder, a file or a link); the error
  // names the path.
  virtual Error remove(const std::string& path) = 0;
  // Creates the folder readable and changeable only by the system's administrators;
  // "create <path>: <cause>".
  virtual Error createProtected(const std::string& path) = 0;
  // Whether err says that no such file or path exists.
  virtual bool notExist(const Error& err) const = 0;
};

// This computer's file system.
treeFS& systemTreeFS();

// Removes whatever is at path and makes an empty protected folder there:
// "remove old <path>: <cause>", or the creation's error.
Error secureDir(treeFS& fs, const std::string& path);
inline Error secureDir(const std::string& path) { return secureDir(systemTreeFS(), path); }

// Removes the entry at path and, for a real folder, everything below it first; what a
// link or junction points to is never entered. Nothing at path is success.
Error removeTree(treeFS& fs, const std::string& path);

// Deletes the entry at path as itself; nothing at path is success.
Error deleteNoFollow(treeFS& fs, const std::string& path);

}  // namespace larkspire::printer::winspool

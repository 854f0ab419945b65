#include "printer/winspool/settings_dir.h"

#include "base/file.h"

namespace larkspire::printer::winspool {

Error secureDir(treeFS& fs, const std::string& path) {
  if (Error err = removeTree(fs, path)) return err.Wrap("remove old " + path);
  return fs.createProtected(path);
}

Error removeTree(treeFS& fs, const std::string& path) {
  auto entry = fs.openNoFollow(path);
  if (!entry) return fs.notExist(entry.error()) ? Error() : entry.error();
  if ((*entry)->folder()) {
    // The folder stays open while its entries go: on Windows the open handle, which
    // shares no delete access, keeps it from being renamed or swapped for a link.
    auto names = (*entry)->list();
    Error failed = names ? Error() : names.error();
    for (size_t i = 0; !failed && names && i < names->size(); ++i) {
      failed = removeTree(fs, PathString(U8Path(path) / U8Path((*names)[i])));
    }
    if (failed) {
      (*entry)->close();
      return failed;
    }
  }
  if (Error err = (*entry)->close()) return err;
  return deleteNoFollow(fs, path);
}

Error deleteNoFollow(treeFS& fs, const std::string& path) {
  Error err = fs.remove(path);
  return err && fs.notExist(err) ? Error() : err;
}

}  // namespace larkspire::printer::winspool

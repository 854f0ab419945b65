#include "update/replace.h"

#include <system_error>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace larkspire::update {

namespace fs = std::filesystem;

namespace {

Error removeIfThere(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return FileError("remove " + PathString(path), ec);
  return {};
}

}  // namespace

ReplaceResult ReplaceExecutable(const Replacement& r) {
  if (r.sha256) {
    auto got = Sha256Of(r.content);
    if (!got) return {got.error(), {}};
    if (*got != *r.sha256) return {Error::New("content does not match its sha256 digest"), {}};
  }
  // A hidden name beside the target: the final rename stays within its file system.
  const fs::path fresh = r.target.parent_path() /
                         U8Path(Str(".", PathString(r.target.filename()), ".new-", HexToken(6)));
  if (Error err = writeNewExecutable(fresh, r.content, r.target)) return {err, {}};
  auto fail = [&](Error err) {
    (void)removeIfThere(fresh);
    return ReplaceResult{std::move(err), {}};
  };

  if (r.backup.empty()) {
    // POSIX renames over the old file in one step; Windows refuses to replace the file of
    // a running program, so there the old file is moved aside first and removed when it
    // is no longer in use (a later replacement removes what is left).
#ifdef _WIN32
    const fs::path aside = U8Path(PathString(r.target) + ".old");
    (void)removeIfThere(aside);
    if (Error err = renameFile(r.target, aside)) return fail(err);
    if (Error err = renameFile(fresh, r.target)) {
      Error back = renameFile(aside, r.target);
      (void)removeIfThere(fresh);
      return {err, back};
    }
    (void)removeIfThere(aside);
#else
    if (Error err = renameFile(fresh, r.target)) return fail(err);
#endif
    return {};
  }

  if (Error err = removeIfThere(r.backup)) return fail(err);
  if (Error err = renameFile(r.target, r.backup)) return fail(err);
  if (Error err = renameFile(fresh, r.target)) {
    Error back = renameFile(r.backup, r.target);
    (void)removeIfThere(fresh);
    return {err, back};
  }
  return {};
}

}  // namespace larkspire::update

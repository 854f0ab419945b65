#include "update/replace.h"

#include <system_error>

#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace larkspire::update {

namespace fs = std::filesystem;

namespace {

// The hidden names a replacement uses beside its target: ".<name>.new-<hex>" for the new
// content before it moves in, ".<name>.old-<hex>" for the old file's second name.
std::string hiddenPrefix(const fs::path& target, std::string_view kind) {
  return Str(".", PathString(target.filename()), ".", kind, "-");
}

fs::path hiddenName(const fs::path& target, std::string_view kind) {
  return target.parent_path() / U8Path(hiddenPrefix(target, kind) + HexToken(6));
}

}  // namespace

const Error& ErrReplaceRefused() {
  static const Error e = Error::Sentinel("cannot rename over the running file");
  return e;
}

ReplaceResult ReplaceExecutable(const Replacement& r, FileOps& ops) {
  if (r.sha256) {
    auto got = Sha256Of(r.content);
    if (!got) return {got.error(), {}};
    if (*got != *r.sha256) return {Error::New("content does not match its sha256 digest"), {}};
  }
  // In the target's folder, so that the final rename stays within one file system.
  const fs::path fresh = hiddenName(r.target, "new");
  if (Error err = ops.writeNew(fresh, r.content, r.target)) return {err, {}};

  // The old file gets its second name before the target's name moves: the backup, or for
  // the time of the replacement a hidden one, so that renaming over the target never
  // drops the last name of a running program's file (which Windows refuses).
  const bool keep = !r.backup.empty();
  const fs::path second = keep ? r.backup : hiddenName(r.target, "old");
  auto cleanUp = [&] {
    (void)ops.remove(fresh);
    if (!keep) (void)ops.remove(second);
  };
  auto fail = [&](Error err) {
    cleanUp();
    return ReplaceResult{std::move(err), {}};
  };
  if (keep) {
    if (Error err = ops.remove(second)) return fail(err);
  }
  if (Error err = ops.link(r.target, second)) return fail(err);

  Error err = ops.replace(fresh, r.target);
  if (err.Is(ErrReplaceRefused())) {
    // The only way left: the target's name moves aside, then the new file moves in. A
    // power cut between these two renames leaves no file at the target's path.
    const fs::path aside = hiddenName(r.target, "old");
    if (Error moved = ops.rename(r.target, aside)) return fail(moved);
    if (Error moved = ops.rename(fresh, r.target)) {
      Error back = ops.rename(aside, r.target);
      cleanUp();
      return {moved, back};
    }
    // A running program's file stays until its program ends; the next start removes it.
    (void)ops.remove(aside);
    err = {};
  }
  if (err) return fail(err);
  if (!keep) (void)ops.remove(second);
  return {};
}

Error copyFile(const fs::path& from, const fs::path& to) {
  auto content = ReadFile(from);
  if (!content) return content.error();
  return writeNewExecutable(to, *content, from);
}

void removeReplaceLeftovers(const fs::path& target) {
  const std::string fresh = hiddenPrefix(target, "new");
  const std::string old = hiddenPrefix(target, "old");
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = PathString(it->path().filename());
    if (name.starts_with(fresh) || name.starts_with(old)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  // Earlier releases moved the running file aside under this name.
  std::error_code ignored;
  fs::remove(U8Path(PathString(target) + ".old"), ignored);
}

}  // namespace larkspire::update

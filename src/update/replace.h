// Replacement of the running executable: new content put in place of the file at a path,
// the old file kept at a backup path, so that at every instant (a power cut included) the
// path holds a startable executable, old or new. The content first goes to a new file in
// the target's folder; the old file gets a second name (a hard link, or a copy where the
// file system has no links) at the backup path; then one rename puts the new file over the
// target. A running program's file may be renamed, never overwritten; where the OS refuses
// to rename over a running image (ErrReplaceRefused) the target is moved aside and the new
// file moved in, which leaves the path empty between those two renames. The file steps
// are per OS (replace_posix.cpp, replace_win32.cpp) behind FileOps.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace larkspire::update {

struct Replacement {
  std::filesystem::path target;  // the file replaced
  std::string_view content;      // what it holds afterwards
  // When set, checked before anything is touched.
  std::optional<std::array<uint8_t, 32>> sha256;
  // Where the old file is kept (an older file there is removed first); empty: the old
  // file is not kept.
  std::filesystem::path backup;
};

// How a replacement failed: `err` is the step that failed; `restore` is set when the old
// file could not be put back at the target either.
struct ReplaceResult {
  Error err;
  Error restore;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// The file steps of a replacement; each makes its change durable before it returns.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates `path` (which must not exist) with `content`, flushed to disk, runnable, with
  // the permission bits of `like` where the OS has them (0755 when `like` is missing).
  virtual Error writeNew(const std::filesystem::path& path, std::string_view content,
                         const std::filesystem::path& like) = 0;
  // Removes the file at `path`; a missing one is fine.
  virtual Error remove(const std::filesystem::path& path) = 0;
  // Gives the file at `from` the further name `to` (which must not exist): a hard link, or
  // a copy where links are refused.
  virtual Error link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames `from` over `to` in one step. ErrReplaceRefused when the OS will not replace
  // `to` so (a running image on Windows).
  virtual Error replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames `from` to `to`, which must not exist.
  virtual Error rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// This OS's file steps.
FileOps& systemFileOps();

// The OS would not rename over the target: "cannot rename over the running file".
const Error& ErrReplaceRefused();

// Replaces r.target with r.content. Messages: "content does not match its sha256 digest",
// and the file errors of the step that failed ("write <new file>: ...", "rename <from>
// to <to>: ...").
ReplaceResult ReplaceExecutable(const Replacement& r, FileOps& ops = systemFileOps());

// What a replacement interrupted by a crash leaves beside `target`: the new file not yet
// moved in, the old file moved aside. Removing them at start is safe once no other
// process of this agent runs; what cannot be removed (still running) is left.
void removeReplaceLeftovers(const std::filesystem::path& target);

// The per-OS steps, also used directly by the installer.
Error writeNewExecutable(const std::filesystem::path& path, std::string_view content,
                         const std::filesystem::path& like);
// Renames `from` to `to`, replacing a file at `to`, and makes the change durable.
Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies `from` into a new file `to` with the same permission bits; `to` is removed when
// a step fails.
Error copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace larkspire::update

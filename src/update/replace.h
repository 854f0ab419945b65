// Replacement of the running executable: new content put in place of the file at a path,
// the old file kept at a backup path, and the old file put back when the new one cannot
// be moved in. The content first goes to a new file in the target's folder, so each step
// is a rename within one file system; a running program's file may be renamed (also on
// Windows), never overwritten. The renames and the new file are per OS.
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

// Replaces r.target with r.content. Messages: "content does not match its sha256 digest",
// and the file errors of the step that failed ("write <new file>: ...", "rename <from>
// to <to>: ...").
ReplaceResult ReplaceExecutable(const Replacement& r);

// The per-OS steps (replace_posix.cpp, replace_win32.cpp).
// Creates `path` (which must not exist) with `content`, flushed to disk, runnable, with the
// permission bits of `like` where the OS has them (0755 when `like` is missing).
Error writeNewExecutable(const std::filesystem::path& path, std::string_view content,
                         const std::filesystem::path& like);
// Renames `from` to `to`, replacing a file at `to`, and makes the change durable.
Error renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace larkspire::update

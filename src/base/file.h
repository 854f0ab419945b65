// File helpers with errors that name the file: UTF-8 paths, whole-file and piecewise
// reads and atomic private writes (temporary file beside the target, flushed, renamed over it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace larkspire {

namespace fs = std::filesystem;

// Paths travel as UTF-8 text; these convert at the boundary (wide on Windows).
fs::path U8Path(std::string_view utf8);
std::string PathString(const fs::path& p);

// "context: <system message>" carrying the code; a missing file is also
// errors::NotFound().
Error FileError(std::string_view context, std::error_code ec);
// The same for an operating-system code: errno on POSIX, a Windows error code (as from
// GetLastError) on Windows, where it is Win32Error.
Error SystemError(std::string_view context, int code);
// The same from the calling thread's last system error (errno, or GetLastError on Windows).
Error LastFileError(std::string_view context);

// The whole file. A missing file gives an error that Is errors::NotFound().
Result<std::string> ReadFile(const fs::path& path);

// Reads a file front to back in pieces, so that a large document never sits in memory
// whole. Errors name the file.
class FileReader {
 public:
  static Result<FileReader> Open(const fs::path& path);
  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  // Up to `size` bytes into `buf`: how many, 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t size);
  // The file's size when it was opened.
  uint64_t Size() const { return size_; }

 private:
  struct Stream;
  FileReader(std::unique_ptr<Stream> in, fs::path path, uint64_t size);
  std::unique_ptr<Stream> in_;
  fs::path path_;
  uint64_t size_ = 0;
};

// Opens `path` for appending, creating it readable and writable by the owner only.
Result<std::FILE*> OpenAppendPrivate(const fs::path& path);

// Replaces `path` with `data` so that a reader sees either the old or the new content:
// writes `path` + ".tmp" readable and writable by the owner only, flushes it to disk,
// renames it over `path`. The temporary file is removed when a step fails.
Error WriteFileAtomic(const fs::path& path, std::string_view data);

}  // namespace larkspire

/*
 * A Sink that appends to one file and rotates it by size. WriteLine holds mu_ throughout. On first
 * use it opens the file and takes its size from disk. When a file that is not empty would pass
 * max_bytes_ with the next line, rotateLocked closes it, renames it to a time-stamped copy, trims
 * the copies to keep_ and opens a fresh file. Copies finds copies by stem prefix and extension and
 * sorts them by name, which the stamp makes time order.
 */
#include "log/rotating_file.h"

#include <algorithm>
#include <cstdio>

#include "base/timefmt.h"

namespace larkspire::log {

namespace {

// "agent.log" rotated at 2026-12-16T07:56:02.123Z becomes
// "agent-2026-12-16T07-56-02.123.log": sortable by name, valid on Windows.
std::string CopyName(const fs::path& path, SystemTime t) {
  std::string stamp = FormatRFC3339UTC(
      std::chrono::time_point_cast<std::chrono::milliseconds>(t));  // whole milliseconds
  stamp.pop_back();                                                 // the zone letter
  const auto dot = stamp.find('.');
  // The milliseconds are padded with zeros to three digits, and a stamp with no fraction gets
  // "000", so every name has the same length and sorts by time.
  std::string millis = dot == std::string::npos ? "" : stamp.substr(dot + 1);
  stamp = stamp.substr(0, dot);
  millis.resize(3, '0');
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return PathString(path.stem()) + "-" + stamp + "." + millis + PathString(path.extension());
}

}  // namespace

RotatingFile::RotatingFile(fs::path path, uint64_t max_bytes, int keep, const Clock* clock)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), clock_(clock) {}

RotatingFile::~RotatingFile() { Close(); }

void RotatingFile::Write(std::string_view line) {
  if (larkspire::Error err = WriteLine(line)) {
    std::fprintf(stderr, "log: %s\n", err.message().c_str());
  }
}

larkspire::Error RotatingFile::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) {
    if (larkspire::Error err = openLocked()) return err;
  }
  larkspire::Error rotate_err;
  // Example: with a limit of 100, a file at 90 bytes rotates before a 20-byte line; an empty file
  // takes a 150-byte line without rotating, so no empty copy is made.
  if (size_ > 0 && size_ + line.size() > max_bytes_) rotate_err = rotateLocked();
  // A failed rotation still writes the record into whatever file is open.
  if (file_ == nullptr) return rotate_err;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    return Error::New("write " + PathString(path_) + ": write failed");
  }
  size_ += line.size();
  return rotate_err;
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

larkspire::Error RotatingFile::openLocked() {
  auto f = OpenAppendPrivate(path_);
  if (!f) return f.error();
  file_ = *f;
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  // If the size cannot be read, counting starts from zero.
  size_ = ec ? 0 : size;
  return {};
}

larkspire::Error RotatingFile::rotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  const fs::path copy = path_.parent_path() / U8Path(CopyName(path_, clock_->Now()));
  std::error_code ec;
  fs::rename(path_, copy, ec);
  if (ec) {
    // Keep logging into the old file rather than lose records.
    larkspire::Error err = FileError("rotate " + PathString(path_), ec);
    // If reopening fails too, that error is returned and file_ stays null; the next write tries to
    // open again.
    if (larkspire::Error reopen = openLocked()) return reopen;
    return err;
  }
  auto copies = Copies();
  // The list includes the copy just made and is oldest first, so the front is removed. Example:
  // keep 3 with four copies removes the oldest one.
  while (copies.size() > static_cast<size_t>(keep_)) {
    fs::remove(copies.front(), ec);
    copies.erase(copies.begin());
  }
  return openLocked();
}

std::vector<fs::path> RotatingFile::Copies() const {
  const std::string prefix = PathString(path_.stem()) + "-";
  const std::string ext = PathString(path_.extension());
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path_.parent_path(), ec)) {
    const std::string name = PathString(entry.path().filename());
    // The length check requires at least one character between the prefix and the extension.
    if (name.size() > prefix.size() + ext.size() && name.starts_with(prefix) &&
        name.ends_with(ext)) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace larkspire::log

// The main log's file: appends lines, and when a write would make it larger than the
// limit, renames it to a copy stamped with the rotation time (UTC) and starts afresh.
// At most `keep` copies are kept; the oldest go first. Copies are never compressed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "log/log.h"

namespace larkspire::log {

class RotatingFile : public Sink {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 10ull * 1024 * 1024;
  static constexpr int kDefaultKeep = 3;

  // Nothing is opened until the first write.
  explicit RotatingFile(fs::path path, uint64_t max_bytes = kDefaultMaxBytes,
                        int keep = kDefaultKeep, const Clock* clock = &Clock::Real());
  ~RotatingFile() override;

  // Appends the line; a failure to write is reported on standard error, since there is
  // no other place left to report it.
  void Write(std::string_view line) override;
  larkspire::Error WriteLine(std::string_view line);
  void Close();

  // The rotated copies beside the file, oldest first.
  std::vector<fs::path> Copies() const;

 private:
  larkspire::Error openLocked();
  larkspire::Error rotateLocked();

  const fs::path path_;
  const uint64_t max_bytes_;
  const int keep_;
  const Clock* clock_;

  mutable std::mutex mu_;  // guards the fields below and serialises writes to the file
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace larkspire::log

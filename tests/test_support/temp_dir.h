// A folder that exists for one test and is removed afterwards.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/random.h"

namespace larkspire {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path(), "larkspire-test") {}
  // A folder named prefix-<random> under `parent`.
  TempDir(const std::filesystem::path& parent, const std::string& prefix)
      : path_(parent / (prefix + "-" + HexToken(8))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The names in a folder, sorted; empty when it cannot be listed.
inline std::vector<std::string> FileNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(PathString(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace larkspire

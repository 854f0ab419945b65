// A folder that exists for one test and is removed afterwards.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace larkspire

// A private folder for one benchmark, under a folder the benchmark names (the build
// folder: commit costs depend on the disk, and the system's temporary folder may be a
// RAM disk). Removed at the end.
#pragma once

#include <string>

#include "base/file.h"
#include "test_support/temp_dir.h"

namespace larkspire::testing {

class BenchDir : public TempDir {
 public:
  BenchDir(const std::string& parent_utf8, const std::string& prefix)
      : TempDir(U8Path(parent_utf8), prefix) {}
};

}  // namespace larkspire::testing

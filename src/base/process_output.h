// The bounded store for a child's captured output, shared by the per-OS process files.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/process.h"

namespace larkspire {

class CapturedOutput {
 public:
  explicit CapturedOutput(size_t max) : max_(max) {}

  // Keeps what fits under the bound and notes that the rest was dropped.
  void Add(std::string_view bytes) {
    const size_t room = max_ - std::min(max_, kept_.size());
    kept_.append(bytes.substr(0, room));
    if (bytes.size() > room) truncated_ = true;
  }

  // The result, once the child has exited and its output was read.
  ProcessResult Take(int exit_code) {
    return ProcessResult{exit_code, std::move(kept_), truncated_};
  }

 private:
  size_t max_;
  std::string kept_;
  bool truncated_ = false;
};

}  // namespace larkspire

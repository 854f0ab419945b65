// One entry of the system's event log and the writer that puts it there. On Windows the
// writer reports to the Application log under the source `install` registers, whose
// message file is EventCreate.exe: that file's messages are "%1" for the event ids 1 to
// 1000, so each entry carries its whole text as one insertion string. Elsewhere there is
// no event log and SystemWriter gives none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace larkspire::eventlog {

enum class Type { kError, kWarning, kInformation };

struct Event {
  Type type = Type::kInformation;
  uint16_t id = 0;  // 1 to 1000, the ids EventCreate.exe has messages for
  std::string text;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one entry; may wait on the system's event log service.
  virtual Error Write(const Event& event) = 0;
};

// Opens a writer; null when this system keeps no event log.
using OpenWriter = std::function<Result<std::unique_ptr<Writer>>()>;

// The system's event log under `source` (RegisterEventSourceW on Windows); an empty
// function where there is none.
OpenWriter SystemWriter(std::string source);

}  // namespace larkspire::eventlog

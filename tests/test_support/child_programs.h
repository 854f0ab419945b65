// Whether a process the test started (or had started) has ended, on either OS.
// Header-only: the Windows test programs use it too.
#pragma once

#include <string>

#ifdef _WIN32
#include "base/win32.h"
#else
#include <fstream>
#endif

namespace larkspire::testing {

// True once the process with this id has ended.
inline bool ProcessGone(const std::string& pid_text) {
  const long pid = std::stol(pid_text);
#ifdef _WIN32
  UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return !h || ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
#else
  // Orphans are reaped by init; until then a killed one stays a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren + 2 < line.size() && (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
#endif
}

}  // namespace larkspire::testing

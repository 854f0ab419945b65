// Child programs that tests build beside their own executable, and whether a process a
// test started (or had started) has ended, on either OS. Header-only: the Windows test
// programs use it too.
#pragma once

#include <filesystem>
#include <string>

#include "base/file.h"

#ifdef _WIN32
#include "base/win32.h"
#else
#include <fstream>
#endif

namespace larkspire::testing {

// The path of the program `name` (".exe" added on Windows) in this executable's folder.
inline std::string BesideThisProgram(const std::string& name) {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return PathString(std::filesystem::path(buf).parent_path() / (name + ".exe"));
#else
  return PathString(std::filesystem::read_symlink("/proc/self/exe").parent_path() / name);
#endif
}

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

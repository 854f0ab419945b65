// A child for the process tests. Its arguments are steps done in order:
//   out TEXT | err TEXT     write TEXT to standard output / error
//   flood N                 write N bytes to standard output
//   args A...               write each remaining argument as "[A]\n" and stop
//   touch FILE              create FILE (tells the test the child is running)
//   grandchild PIDFILE      start a copy of this program that hangs with the same output,
//                           and write its process id to PIDFILE
//   hold PID FILE           keep standard output open after this program and its tree
//                           have ended: on Windows a copy of its handle put into process
//                           PID (the handle's value written to FILE), elsewhere a hanging
//                           copy of this program in a session of its own (its process
//                           id written to FILE)
//   hang                    wait until killed
//   exit N                  exit with status N
// With LARKSPIRE_HELPER_STEPS set, it plays a program whose arguments are fixed (the
// winspool tests build it as SumatraPDF): the steps come from that variable, one a line,
// and it first writes its own arguments, one "[A]" line each, to the file that
// LARKSPIRE_HELPER_ARGS names. Whatever it starts runs the steps of its own arguments.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// windows.h (through win32.h) before shellapi.h, which builds on it; separate blocks,
// so that sorting keeps the order.
#include "base/win32.h"

#include <shellapi.h>
#else
#include <spawn.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

void put(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  // The C runtime's argv is in the ANSI code page; the wide command line keeps every
  // character.
  int n = 0;
  larkspire::LocalMemory<wchar_t*> wargv(::CommandLineToArgvW(::GetCommandLineW(), &n));
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(larkspire::NarrowUTF8(wargv.get()[i]));
  (void)argc;
  (void)argv;
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

constexpr char kStepsVariable[] = "LARKSPIRE_HELPER_STEPS";

// Starts this program with the single step "hang", inheriting standard output and error.
long startHanging(const std::string& self) {
#ifdef _WIN32
  ::SetEnvironmentVariableW(L"LARKSPIRE_HELPER_STEPS", nullptr);
  std::wstring cmd = L"\"" + larkspire::WideFromUTF8(self) + L"\" hang";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return -1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  ::unsetenv(kStepsVariable);
  const char* args[] = {self.c_str(), "hang", nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
    return -1;
  }
  return pid;
#endif
}

// See "hold" above; the value written to FILE, -1 on failure.
long holdOutput(const std::string& self, const std::string& pid) {
#ifdef _WIN32
  (void)self;
  larkspire::UniqueHandle target(
      ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(std::atol(pid.c_str()))));
  HANDLE copy = nullptr;
  if (!target || !::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                    target.get(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  return static_cast<long>(reinterpret_cast<uintptr_t>(copy));
#else
  (void)pid;
  ::unsetenv(kStepsVariable);
  const char* args[] = {self.c_str(), "hang", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int rc =
      ::posix_spawn(&child, self.c_str(), nullptr, &attr, const_cast<char**>(args), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? child : -1;
#endif
}

void hang() {
  for (;;) {
#ifdef _WIN32
    ::Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  if (const char* steps = std::getenv(kStepsVariable)) {
    if (const char* record = std::getenv("LARKSPIRE_HELPER_ARGS")) {
      std::ofstream out(record, std::ios::binary);
      for (size_t i = 1; i < args.size(); ++i) out << "[" << args[i] << "]\n";
    }
    args.resize(1);
    std::istringstream lines(steps);
    for (std::string line; std::getline(lines, line);) args.push_back(line);
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& step = args[i];
    const std::string next = i + 1 < args.size() ? args[i + 1] : "";
    if (step == "out") {
      put(stdout, next);
      ++i;
    } else if (step == "err") {
      put(stderr, next);
      ++i;
    } else if (step == "flood") {
      const std::string chunk(4096, 'x');
      for (long left = std::atol(next.c_str()); left > 0; left -= 4096) {
        put(stdout, chunk.substr(0, static_cast<size_t>(std::min<long>(left, 4096))));
      }
      ++i;
    } else if (step == "args") {
      for (++i; i < args.size(); ++i) put(stdout, "[" + args[i] + "]\n");
    } else if (step == "touch") {
      std::ofstream(next) << "started";
      ++i;
    } else if (step == "grandchild") {
      const long pid = startHanging(args[0]);
      if (pid < 0) return 120;
      std::ofstream(next) << pid;
      ++i;
    } else if (step == "hold") {
      const long held = holdOutput(args[0], next);
      if (held < 0) return 122;
      std::ofstream(i + 2 < args.size() ? args[i + 2] : "") << held;
      i += 2;
    } else if (step == "hang") {
      hang();
    } else if (step == "exit") {
      return std::atoi(next.c_str());
    } else {
      put(stderr, "unknown step " + step + "\n");
      return 121;
    }
  }
  return 0;
}

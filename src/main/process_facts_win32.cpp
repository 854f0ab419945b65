// windows.h (through win32.h) first, in a block of its own so that sorting keeps it first:
// the shell declarations build on it.
#include "base/win32.h"

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include "base/file.h"
#include "main/process_facts.h"

namespace larkspire::cli {

namespace {

CancelFunc* g_interrupt = nullptr;  // set once by InterruptContext

// Ended by StopFinished. Never destroyed: a console handler may still wait on it while
// the process exits.
struct StopSignal {
  Context finished;
  CancelFunc finish;
};
const StopSignal& stopSignal() {
  static const StopSignal* s = [] {
    auto [ctx, cancel] = WithCancel(Context::Background());
    return new StopSignal{ctx, cancel};
  }();
  return *s;
}

// Windows ends a process about 5 seconds after a close event even while its handler
// runs; returning a little earlier lets the process end on its own terms.
constexpr Duration kCloseWait = std::chrono::milliseconds(4500);

BOOL WINAPI OnConsoleCtrl(DWORD type) {
  return onConsoleControl(type, Clock::Real(), kCloseWait) ? TRUE : FALSE;
}

}  // namespace

bool onConsoleControl(unsigned long event, const Clock& clock, Duration bound) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (g_interrupt != nullptr) (*g_interrupt)();
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_interrupt != nullptr) (*g_interrupt)();
      // The system ends the process as soon as this returns.
      clock.Sleep(stopSignal().finished, bound);
      return true;
    default: return false;
  }
}

void StopFinished() { stopSignal().finish(); }

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  LocalMemory<wchar_t*> wargv(::CommandLineToArgvW(::GetCommandLineW(), &n));
  if (!wargv) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(NarrowUTF8(wargv.get()[i]));
  return out;
}

bool StartedFromExplorer() {
  return ::lstrcmpiW(parentProcessName().c_str(), L"explorer.exe") == 0;
}

Result<std::string> ExecutablePath() {
  auto path = modulePath();
  if (!path) return path.error();
  return PathString(fs::path(*path));
}

void PrepareConsole() {
  // Output goes out as bytes; the console shows it as UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

Context InterruptContext() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  g_interrupt = new CancelFunc(cancel);
  ::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
  return ctx;
}

}  // namespace larkspire::cli

#include <windows.h>
// windows.h first: the tool help and shell declarations build on it.
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include "base/file.h"
#include "main/process_facts.h"

namespace larkspire::cli {

namespace {

CancelFunc* g_interrupt = nullptr;  // set once by InterruptContext

BOOL WINAPI OnConsoleCtrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_interrupt != nullptr) (*g_interrupt)();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(NarrowUTF8(wargv[i]));
  ::LocalFree(wargv);
  return out;
}

bool StartedFromExplorer() {
  const DWORD self = ::GetCurrentProcessId();
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  bool explorer = false;
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap, &entry); parent != 0 && ok;
       ok = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == parent) {
      explorer = ::lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0;
      break;
    }
  }
  ::CloseHandle(snap);
  return explorer;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastFileError("executable path");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return PathString(fs::path(buf));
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

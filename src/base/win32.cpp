#include "base/win32.h"

#include <tlhelp32.h>

#include <climits>

#include "base/text.h"

namespace larkspire {

namespace {

// The codes that say the file, folder or key looked up is not there; the same set that
// the C++ library takes as no_such_file_or_directory, so that a missing file reads the
// same whether a std::filesystem call or a Windows call found it missing.
bool missing(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NETNAME_DELETED:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_BAD_PATHNAME: return true;
    default: return false;
  }
}

}  // namespace

std::string Win32Message(DWORD code) {
  LocalMemory<wchar_t> buf;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
  if (n == 0) return Str("Windows error ", code);
  std::string msg = NarrowUTF8(std::wstring_view(buf.get(), n));
  // Messages end in ".\r\n"; the error text is one line that the caller's context
  // precedes, as the C++ library words these codes.
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) {
    msg.pop_back();
  }
  if (!msg.empty() && msg.back() == '.') msg.pop_back();
  return msg;
}

Error Win32Error(std::string_view context, DWORD code) {
  std::string text = std::string(context) + ": " + Win32Message(code);
  const int value = static_cast<int>(code);
  if (missing(code)) return errors::NotFound().WrapAs(std::move(text), value);
  return Error::WithCode(std::move(text), value);
}

Result<int> ExitCode(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return Win32Error("exit status", ::GetLastError());
  return static_cast<int>(code);
}

// wchar_t is a UTF-16 code unit on Windows: the conversions are the platform-neutral ones.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::string NarrowUTF8(std::wstring_view w) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::wstring WideFromUTF8(std::string_view s) {
  const std::u16string units = ToUTF16(s);
  return std::wstring(units.begin(), units.end());
}

Result<UniqueHandle> openNoFollow(const std::wstring& path, DWORD access, DWORD share) {
  UniqueHandle h(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return Win32Error("open " + NarrowUTF8(path), ::GetLastError());
  return h;
}

Result<std::wstring> modulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Win32Error("executable path", ::GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::wstring parentProcessName() {
  const DWORD self = ::GetCurrentProcessId();
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL ok = ::Process32FirstW(snap.get(), &entry); ok;
       ok = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap.get(), &entry); parent != 0 && ok;
       ok = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == parent) return entry.szExeFile;
  }
  return {};
}

}  // namespace larkspire

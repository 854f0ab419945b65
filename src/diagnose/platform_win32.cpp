#include <windows.h>

#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "base/win32.h"
#include "diagnose/shared.h"
#include "trust/trust.h"

namespace larkspire::diagnose {

namespace {

// Version resources are a few kilobytes; a larger one is not SumatraPDF's.
constexpr DWORD kMaxVersionInfo = 1 << 20;

// The file version from the fixed part of the version resource, "3.5.2.0". The file is
// mapped as data only: nothing of it runs.
Result<std::string> fileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return Win32Error("read version", GetLastError());
  if (size > kMaxVersionInfo) return Error::New("read version: resource too large");
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) {
    return Win32Error("read version", GetLastError());
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) ||
      fixed == nullptr || len < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD) {
    return Error::New("read version: no fixed version information");
  }
  return Str(HIWORD(fixed->dwFileVersionMS), ".", LOWORD(fixed->dwFileVersionMS), ".",
             HIWORD(fixed->dwFileVersionLS), ".", LOWORD(fixed->dwFileVersionLS));
}

}  // namespace

std::string spoolerAction() {
  return "start the Print Spooler service (services.msc) and run diagnose again";
}

Outcome checkSumatra(Shared& s) {
  const std::string reinstall = "install the agent again with its installer";
  if (s.env.exe_dir.empty()) {
    return Fail("the agent's own folder is unknown, so SumatraPDF.exe cannot be found", reinstall);
  }
  const std::string path = PathString(U8Path(s.env.exe_dir) / "SumatraPDF.exe");
  std::error_code ec;
  if (!fs::is_regular_file(U8Path(path), ec)) {
    return Fail(path + " is missing: PDF jobs cannot print", reinstall);
  }
  auto version = fileVersion(WideFromUTF8(path));
  const std::string said = version ? "version " + *version : version.error().message();
  // The check the agent makes before every run: the service runs it with full rights.
  auto sys = trust::systemTrust();
  if (Error trust = trust::checkProgram(*sys, path)) {
    return Fail(Str(path, " (", said, ") is not trusted: ", trust.message()), reinstall);
  }
  return Ok(Str(path, ", ", said, ", changeable only by the administrators"));
}

}  // namespace larkspire::diagnose

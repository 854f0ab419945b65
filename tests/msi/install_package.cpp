// Installs a package the way a management tool's agent does, through MsiInstallProductW
// with the property string in hand, for values that msiexec's own command line cannot
// carry under Wine (it drops every double quote). Quiet, with a verbose log:
//
//   install-package <package.msi> <log file> <properties>
//
// Prints the installer's status and exits 0 when it is ERROR_SUCCESS, 1 otherwise.
#include "base/win32.h"

#include <msi.h>
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4) {
    std::fputs("usage: install-package <package.msi> <log file> <properties>\n", stderr);
    return 2;
  }
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  DWORD log_modes = INSTALLLOGMODE_VERBOSE | INSTALLLOGMODE_INFO | INSTALLLOGMODE_WARNING |
                    INSTALLLOGMODE_ERROR | INSTALLLOGMODE_USER | INSTALLLOGMODE_ACTIONSTART;
  if (UINT rc = MsiEnableLogW(log_modes, argv[2], 0); rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "install-package: MsiEnableLogW: %u\n", rc);
    return 1;
  }
  UINT rc = MsiInstallProductW(argv[1], argv[3]);
  std::printf("%u\n", rc);
  LocalFree(argv);
  return rc == ERROR_SUCCESS ? 0 : 1;
}

// A release that cannot start, for the end-to-end test of the rollback. It answers
// "version" as the agent does, so that it passes the installer's trial run, and "run" with
// the agent's own boot check, which counts its starts and at the third puts the previous
// executable back and exits with status 3; otherwise it fails at once.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "main/hints.h"
#include "main/update.h"
#include "update/boot.h"

int main(int argc, char** argv) {
  using namespace larkspire;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string version = LARKSPIRE_BROKEN_VERSION;
  if (args == std::vector<std::string>{"version"}) {
    std::printf("larkspire-agent %s (broken) built 2026-01-01T00:00:00Z linux/amd64\n",
                version.c_str());
    return 0;
  }
  std::string data_dir = "/var/lib/larkspire";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--data-dir") data_dir = args[i + 1];
  }
  auto exe = cli::executable();
  if (!exe) return 1;
  cli::bootCheck(data_dir, version, update::RestoreFrom(U8Path(*exe)), [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  });
  std::fprintf(stderr, "larkspire-agent: this release cannot start\n");
  return 1;
}

#include "test_support/cups_fixture.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "test_support/process.h"

namespace larkspire::testing {
namespace {

int runShell(const std::string& command) {
  int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string scriptCommand(const std::string& verb, const std::filesystem::path& dir) {
  return "bash '" + SourceDir() + "/scripts/lib/cups.sh' " + verb + " '" + dir.string() + "'";
}

}  // namespace

const CupsServer* CupsServer::Shared(std::string* why_not) {
  static std::string reason;
  static std::unique_ptr<CupsServer> server = [] {
    std::unique_ptr<CupsServer> s(new CupsServer());
    std::string pattern =
        (std::filesystem::temp_directory_path() / "larkspire-cups-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      reason = "private CUPS: no temporary folder";
      return std::unique_ptr<CupsServer>();
    }
    s->dir_ = pattern;
    int rc = runShell(scriptCommand("start", s->dir_) + " >'" + (s->dir_ / "start.log").string() +
                      "' 2>&1");
    if (rc != 0) {
      std::ifstream log(s->dir_ / "start.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      reason = (rc == 2 ? "private CUPS not available: " : "private CUPS did not start: ") + text;
      std::error_code ec;
      std::filesystem::remove_all(s->dir_, ec);
      return std::unique_ptr<CupsServer>();
    }
    std::ifstream env(s->dir_ / "env");
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "CUPS_SERVER") {
        s->server_ = value;
        setenv("CUPS_SERVER", value.c_str(), 1);
      } else if (key == "LARKSPIRE_CUPS_IPP_URI") {
        s->ipp_uri_ = value;
      }
    }
    return s;
  }();
  if (!server && why_not) *why_not = reason;
  return server.get();
}

CupsServer::~CupsServer() {
  runShell(scriptCommand("stop", dir_) + " >/dev/null 2>&1");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool CupsServer::Lpadmin(const std::string& args) const {
  return runShell("CUPS_SERVER='" + server_ + "' lpadmin " + args + " >/dev/null 2>&1") == 0;
}

}  // namespace larkspire::testing

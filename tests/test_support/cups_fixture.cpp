/*
 * Starts and stops a private CUPS by running scripts/lib/cups.sh through the shell with a verb and
 * a fresh temporary folder. start makes the folder and runs the start verb with its output in
 * start.log there. On success it reads the KEY=VALUE lines of the folder's env file into server_,
 * ipp_uri_ and bus_. Shared does this once per process and exports two of the values, and the
 * destructor runs the stop verb and removes the folder.
 */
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
  // Gives the exit code, or -1 when system could not run the shell or the shell did not exit
  // normally, so only a clean exit 0 reads as success.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string scriptCommand(const std::string& verb, const std::filesystem::path& dir) {
  return "bash '" + SourceDir() + "/scripts/lib/cups.sh' " + verb + " '" + dir.string() + "'";
}

}  // namespace

std::unique_ptr<CupsServer> CupsServer::start(const std::string& env, std::string* why_not) {
  std::unique_ptr<CupsServer> s(new CupsServer());
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspire-cups-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    *why_not = "private CUPS: no temporary folder";
    return nullptr;
  }
  s->dir_ = pattern;
  int rc = runShell(env + scriptCommand("start", s->dir_) + " >'" +
                    (s->dir_ / "start.log").string() + "' 2>&1");
  if (rc != 0) {
    std::ifstream log(s->dir_ / "start.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    *why_not = (rc == 2 ? "private CUPS not available: " : "private CUPS did not start: ") + text;
    std::error_code ec;
    std::filesystem::remove_all(s->dir_, ec);
    return nullptr;
  }
  std::ifstream vars(s->dir_ / "env");
  for (std::string line; std::getline(vars, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "CUPS_SERVER") {
      s->server_ = value;
    } else if (key == "LARKSPIRE_CUPS_IPP_URI") {
      s->ipp_uri_ = value;
    } else if (key == "DBUS_SYSTEM_BUS_ADDRESS") {
      s->bus_ = value;
    }
  }
  return s;
}

const CupsServer* CupsServer::Shared(std::string* why_not) {
  static std::string reason;
  // Runs once, on the first call; later calls return the same server or the same stored reason.
  static std::unique_ptr<CupsServer> server = [] {
    auto s = start("", &reason);
    if (s) {
      setenv("CUPS_SERVER", s->server_.c_str(), 1);
      setenv("DBUS_SYSTEM_BUS_ADDRESS", s->bus_.c_str(), 1);
    }
    return s;
  }();
  if (!server && why_not) *why_not = reason;
  return server.get();
}

std::unique_ptr<CupsServer> CupsServer::StartRefusingSubscriptions(std::string* why_not) {
  return start("LARKSPIRE_CUPS_SUBSCRIPTIONS=refused ", why_not);
}

CupsServer::~CupsServer() {
  runShell(scriptCommand("stop", dir_) + " >/dev/null 2>&1");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool CupsServer::Run(const std::string& command) const {
  return runShell("PATH=$PATH:/usr/sbin CUPS_SERVER='" + server_ + "' " + command +
                  " >/dev/null 2>&1") == 0;
}

}  // namespace larkspire::testing

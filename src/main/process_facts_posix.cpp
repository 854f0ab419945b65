#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/file.h"
#include "main/process_facts.h"

namespace larkspire::cli {

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool StartedFromExplorer() { return false; }

Result<std::string> ExecutablePath() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return FileError("executable path", ec);
  return PathString(p);
}

void PrepareConsole() {}

Context InterruptContext() {
  // Signals are taken on a thread of our own with sigwait, so the handler needs no
  // async-signal-safe tricks. Blocked here, before any other thread exists to inherit
  // the default disposition.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  return ctx;
}

void StopFinished() {}

}  // namespace larkspire::cli

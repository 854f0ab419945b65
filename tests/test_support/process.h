// Real peers for tests: start a helper program (proxy, WebSocket peer, service) as a
// child process, wait for its port, and stop it when the test ends. POSIX only; tests
// of the Windows build reach peers that scripts/test starts outside Wine instead.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"

namespace larkspire::testing {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// True once something accepts connections on 127.0.0.1:port, within timeout_ms.
bool WaitForPort(int port, int timeout_ms = 10000);

// The full path of a program found on PATH, or empty.
std::string FindProgram(const std::string& name);

// A long-running peer; it and whatever it starts end when it is stopped or destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (searched on PATH) with its standard output and error appended to
  // `log_file` (or dropped when empty).
  explicit ChildProcess(std::vector<std::string> argv, const std::string& log_file = "");
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  bool running() const { return proc_.running(); }
  int pid() const { return proc_.pid(); }
  // SIGTERM to its process group, then SIGKILL after a grace period; reaps the child.
  void Stop();

 private:
  Process proc_;
};

// Source tree root (LARKSPIRE_SOURCE_DIR from the environment, or the compile-time path).
std::string SourceDir();

}  // namespace larkspire::testing

// Real peers for tests: start a helper program (proxy, WebSocket peer, service) as a
// child process, wait for its port, and stop it when the test ends. POSIX only; tests
// of the Windows build reach peers that scripts/test starts outside Wine instead.
#pragma once

#include <string>
#include <vector>

namespace larkspire::testing {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// True once something accepts connections on 127.0.0.1:port, within timeout_ms.
bool WaitForPort(int port, int timeout_ms = 10000);

// The full path of a program found on PATH, or empty.
std::string FindProgram(const std::string& name);

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (searched on PATH) with its standard output and error appended to
  // `log_file` (or inherited when empty).
  explicit ChildProcess(std::vector<std::string> argv, const std::string& log_file = "");
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // SIGTERM, then SIGKILL after a grace period; reaps the child.
  void Stop();

 private:
  int pid_ = -1;
};

// Source tree root (LARKSPIRE_SOURCE_DIR from the environment, or the compile-time path).
std::string SourceDir();

}  // namespace larkspire::testing

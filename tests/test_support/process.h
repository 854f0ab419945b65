// Real peers for tests: start a helper program (proxy, WebSocket peer, service) as a
// child process, learn the port it listens on, and stop it when the test ends. POSIX
// only; tests of the Windows build reach peers that scripts/test starts outside Wine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace larkspire::testing {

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

// The TCP port that process `pid` itself listens on (read from /proc), once it listens;
// 0 when it exits or timeout_ms passes first. Sockets it shares with this process (inherited
// across fork) do not count. Peers are started on port 0 and asked this way, so no other
// process can come between choosing the port and using it.
int ListeningPort(int pid, int timeout_ms = 10000);

// For programs that cannot listen on port 0 (tinyproxy, ippeveprinter): start(port) runs
// one on a port that was free a moment ago. When another process took that port first,
// the program fails to bind and exits, and the next port is tried. The port the started
// program listens on (it is then in *child), or 0 when every attempt failed.
int StartOnFreePort(const std::function<ChildProcess(int port)>& start, ChildProcess* child,
                    int attempts = 5);

// Source tree root (LARKSPIRE_SOURCE_DIR from the environment, or the compile-time path).
std::string SourceDir();

}  // namespace larkspire::testing

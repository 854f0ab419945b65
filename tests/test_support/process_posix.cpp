#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support/process.h"

namespace larkspire::testing {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& log_file) {
  argv.at(0) = FindProgram(argv.at(0));
  if (argv[0].empty()) return;
  auto started = Process::Start(
      {.argv = std::move(argv), .output_file = log_file.empty() ? "/dev/null" : log_file});
  if (started) proc_ = std::move(*started);
}

ChildProcess::~ChildProcess() { Stop(); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    proc_ = std::move(other.proc_);
  }
  return *this;
}

void ChildProcess::Stop() {
  if (!proc_.running()) return;
  proc_.Terminate();
  // Wait ends the whole group at once if the grace period passes first.
  auto [grace, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  (void)proc_.Wait(grace);
}

std::string SourceDir() {
  if (const char* env = std::getenv("LARKSPIRE_SOURCE_DIR"); env && *env) return env;
  return LARKSPIRE_SOURCE_DIR_DEFAULT;
}

}  // namespace larkspire::testing

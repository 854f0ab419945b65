#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "test_support/process.h"

namespace larkspire::testing {

namespace {

// A port that is free on 127.0.0.1 at the time of the call: only a candidate, since any
// process may take it before the caller's program binds it.
int candidatePort() {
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

// False once the process is gone or a zombie (exited, not yet reaped by its owner).
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
         text[paren + 2] != 'X';
}

// The inodes of the sockets that a process (a /proc/<pid> folder) holds open.
std::set<std::string> socketInodes(const std::string& proc) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
  }
  return inodes;
}

// The port of a listening TCP socket that the process holds open, or 0. Sockets this
// process holds too do not count: a child has them from fork until exec (and after it,
// those not marked close-on-exec), e.g. a test's own loopback server.
int listeningPortNow(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes = socketInodes(proc);
  for (const auto& mine : socketInodes("/proc/self")) inodes.erase(mine);
  if (inodes.empty()) return 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: TCP_LISTEN
      return static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

}  // namespace

int ListeningPort(int pid, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid > 0 && alive(pid)) {
    if (const int port = listeningPortNow(pid); port != 0) return port;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

int StartOnFreePort(const std::function<ChildProcess(int port)>& start, ChildProcess* child,
                    int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const int port = candidatePort();
    *child = start(port);
    if (!child->running()) return 0;
    if (ListeningPort(child->pid()) == port) return port;
    child->Stop();
  }
  return 0;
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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

#include "base/file.h"
#include "base/process.h"
#include "base/process_output.h"
#include "base/unique_fd.h"
#include "base/wake.h"

extern char** environ;

namespace larkspire {

namespace {

// The spawn settings, released on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is in the pipe now, without waiting for more, and at most 1 MiB: a writer
// outside the child's group could keep writing.
void drain(int fd, CapturedOutput& out) {
  if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return;
  char buf[16 * 1024];
  for (int i = 0; i < 64; ++i) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return;
    out.Add(std::string_view(buf, static_cast<size_t>(got)));
  }
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;   // also the id of the child's process group
  UniqueFd pidfd;   // readable once the child has exited
  UniqueFd output;  // read end of the captured output; closed at its end or when unused
  size_t max_output = 0;
  Duration grace{0};
  bool reaped = false;
  int status = 0;
  std::string partial;  // what a failed Wait had read

  ~Impl() { kill(); }

  // The group is signalled only while the child is unreaped: until then its id cannot
  // be reused, so the signal cannot reach a stranger's group.
  void signalGroup(int sig) const {
    if (!reaped) ::kill(-pid, sig);
  }
  void reap() {
    while (!reaped) {
      if (::waitpid(pid, &status, 0) == pid || errno != EINTR) reaped = true;
    }
  }
  void kill() {
    signalGroup(SIGKILL);
    reap();
    output.reset();
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

Result<Process> Process::Start(const ProcessOptions& opt) {
  if (opt.argv.empty()) return Error::New("start: no program given");
  const std::string& program = opt.argv[0];
  const std::string what = "start " + program;

  UniqueFd read_end, write_end;
  if (opt.output_file.empty()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return LastFileError(what);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  } else {
    write_end =
        UniqueFd(::open(opt.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!write_end) return LastFileError("open " + PathString(opt.output_file)).Wrap(what);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
  if (!opt.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opt.dir.c_str());
  // Its own group, so that ending the group ends everything it started; and the signal
  // mask and dispositions of a fresh program, not the ones this process set for itself
  // (the agent blocks SIGINT and SIGTERM to take them on a thread of its own).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<char*> args;
  for (const auto& a : opt.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto impl = std::make_unique<Impl>();
  impl->max_output = opt.max_output;
  impl->grace = opt.output_grace;
  const int rc =
      ::posix_spawn(&impl->pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) {
    impl->reaped = true;  // nothing was started
    return SystemError(what, rc);
  }
  impl->output = std::move(read_end);
  // Through syscall(): glibc's own wrapper is newer than some systems the agent runs on
  // (and its header lacks C linkage in glibc 2.36).
  impl->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, impl->pid, 0)));
  if (!impl->pidfd) return LastFileError("watch " + program);  // impl's end kills it
  return Process(std::move(impl));
}

bool Process::running() const { return impl_ && !impl_->reaped; }

int Process::pid() const { return running() ? impl_->pid : 0; }

Result<ProcessResult> Process::Wait(const Context& ctx) {
  if (!running()) return Error::New("wait: no child process running");
  Impl& p = *impl_;
  // Wakes the poll below when ctx ends.
  auto wake = WakeHandle::For(ctx);
  if (!wake) return wake.error().Wrap("wait for " + std::to_string(p.pid));

  CapturedOutput out(p.max_output);
  // The tree is ended first, so that what it wrote before is all in the pipe.
  auto failed = [&](Error err) {
    p.signalGroup(SIGKILL);
    p.reap();
    drain(p.output.get(), out);
    p.kill();
    p.partial = out.Take(0).output;
    return err;
  };
  bool exited = false;
  // Once the child has gone, its output is read for `grace` more at most: a process that
  // left its group may hold the pipe open for ever.
  std::chrono::steady_clock::time_point output_deadline;
  while (!exited || p.output) {
    pollfd fds[3] = {{wake->native(), POLLIN, 0}};
    nfds_t n = 1;
    const nfds_t exit_slot = exited ? 0 : n++;
    if (!exited) fds[exit_slot] = {p.pidfd.get(), POLLIN, 0};
    const nfds_t out_slot = p.output ? n++ : 0;
    if (p.output) fds[out_slot] = {p.output.get(), POLLIN, 0};
    int timeout = -1;
    if (exited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          output_deadline - std::chrono::steady_clock::now());
      // Over, also for a writer that never pauses.
      if (left.count() <= 0) break;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    const int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed(LastFileError("wait for " + std::to_string(p.pid)));
    }
    if (fds[0].revents != 0) return failed(ctx.Err());
    if (exit_slot != 0 && fds[exit_slot].revents != 0) {
      // Whatever the child left behind in its group ends with it.
      p.signalGroup(SIGKILL);
      p.reap();
      exited = true;
      output_deadline = std::chrono::steady_clock::now() + p.grace;
    }
    if (out_slot != 0 && fds[out_slot].revents != 0) {
      char buf[16 * 1024];
      const ssize_t got = ::read(p.output.get(), buf, sizeof buf);
      if (got > 0) {
        out.Add(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.output.reset();
      }
    }
  }
  p.output.reset();
  return out.Take(exitCode(p.status));
}

std::string Process::PartialOutput() const { return impl_ ? impl_->partial : std::string(); }

void Process::Terminate() {
  if (running()) impl_->signalGroup(SIGTERM);
}

void Process::Kill() {
  if (running()) impl_->kill();
}

}  // namespace larkspire

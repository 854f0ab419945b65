/*
 * Tests the systemd-backed Service in two ways. Control commands run against SystemctlDouble, a
 * shell script written into the test's temporary folder that logs each call's arguments and
 * answers from a table, so tests check both the files left in a private unit folder and the exact
 * systemctl command sequence. Run and Notify are tested through NotifySocket, a fixture that binds
 * a datagram socket, points NOTIFY_SOCKET (and the WATCHDOG variables when asked) at it and reads
 * each message back, with a FakeClock driving watchdog timing. ParseSystemdState, InteractiveFor
 * and WatchdogInterval are checked against tables of inputs.
 */
#include "svc/systemd_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/random.h"
#include "svc/notify_posix.h"
#include "test_support/temp_dir.h"

namespace larkspire::svc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The unit name the tests expect in systemctl arguments and in the unit folder.
const std::string kUnit = "larkspire-agent.service";

// A file that was never written yields an empty string, which is how Calls() reports that
// systemctl was not run.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One answer of the systemctl double: for exactly these arguments, this output and status.
struct Answer {
  // Matched against the script's "$*", the arguments joined by single spaces, e.g. "enable
  // larkspire-agent.service".
  std::string args;
  int exit_code = 0;
  std::string output;
};

// A systemctl that appends its arguments to a file, one call a line, and answers from a
// table (anything else: no output, status 0).
class SystemctlDouble {
 public:
  SystemctlDouble(const fs::path& dir, const std::vector<Answer>& answers)
      : path_(dir / "systemctl"), calls_(dir / "systemctl-calls") {
    // Each run first appends its joined arguments as one line to calls_, then picks an answer in
    // the case statement.
    std::string script =
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + PathString(calls_) + "'\ncase \"$*\" in\n";
    for (size_t i = 0; i < answers.size(); ++i) {
      // Each output goes to its own file and is printed with cat, so the output text needs no
      // shell quoting; only args is placed in the script, inside single quotes.
      const fs::path out = dir / ("systemctl-answer-" + std::to_string(i));
      std::ofstream(out, std::ios::binary) << answers[i].output;
      script += "'" + answers[i].args + "') cat '" + PathString(out) + "'; exit " +
                std::to_string(answers[i].exit_code) + ";;\n";
    }
    // Arguments matching no entry fall through to exit status 0 with no output.
    script += "esac\nexit 0\n";
    std::ofstream(path_, std::ios::binary) << script;
    // Execute permission is needed for the wrapper to run the script as systemctl.
    fs::permissions(path_, fs::perms(0755));
  }

  std::string path() const { return PathString(path_); }

  // One entry per systemctl run, in call order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(calls_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path path_, calls_;
};

class SystemdControl : public ::testing::Test {
 protected:
  // A wrapper for the control commands (no program) over the double and the test's
  // unit folder.
  std::unique_ptr<Service> Wrapper(const std::vector<Answer>& answers = {},
                                   ServiceConfig config = Config()) {
    // Rewrites the script and answer files in the same folder but leaves the calls file, which is
    // appended to, so tests that build several wrappers remove it between runs.
    systemctl_.emplace(dir_.path(), answers);
    SystemdOptions opt;
    opt.unit_dir = units_;
    opt.systemctl = systemctl_->path();
    // No program is passed: these wrappers only run control commands.
    return NewSystemd(config, nullptr, opt);
  }

  static ServiceConfig Config() {
    ServiceConfig c = ConfigFor("linux");
    c.Executable = "/opt/larkspire/larkspire-agent";
    return c;
  }

  std::vector<std::string> Calls() const { return systemctl_->Calls(); }
  fs::path UnitFile() const { return units_ / kUnit; }
  void PutUnitFile() const { std::ofstream(UnitFile()) << "[Unit]\n"; }

  TempDir dir_;
  // Initialised after dir_, which is declared first, so dir_.path() is already valid here.
  fs::path units_ = [this] {
    fs::create_directories(dir_.path() / "units");
    return dir_.path() / "units";
  }();
  // Optional because each Wrapper call builds a new double with that call's answers.
  std::optional<SystemctlDouble> systemctl_;
};

// The data folder defaults to /var/lib/larkspire and follows --data-dir when given;
// /opt/larkspire, the executable's folder, is appended in both cases.
TEST_F(SystemdControl, InstallWritesTheUnitThenReloadsAndEnablesIt) {
  const struct {
    std::vector<std::string> args;
    std::string exec_start, writable;
  } cases[] = {
      {{"run"},
       "ExecStart=/opt/larkspire/larkspire-agent run",
       "ReadWritePaths=/var/lib/larkspire /opt/larkspire"},
      {{"run", "--data-dir", "/srv/lark"},
       "ExecStart=/opt/larkspire/larkspire-agent run --data-dir /srv/lark",
       "ReadWritePaths=/srv/lark /opt/larkspire"},
  };
  for (const auto& [args, exec_start, writable] : cases) {
    ServiceConfig c = Config();
    c.Arguments = args;
    // Install refuses an existing unit, so the previous case's file is removed first.
    fs::remove(UnitFile());
    auto svc = Wrapper({}, c);
    ASSERT_FALSE(svc->Install()) << exec_start;
    const std::string unit = Slurp(UnitFile());
    EXPECT_THAT(unit, HasSubstr("\n" + exec_start + "\n"));
    EXPECT_THAT(unit, HasSubstr("\n" + writable + "\n"));
    struct stat st {};
    ASSERT_EQ(::stat(UnitFile().c_str(), &st), 0);
    // Masking with 07777 compares permission bits plus setuid, setgid and sticky bits, so 0644
    // also rules those three out.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The reload comes before the enable.
    EXPECT_THAT(Calls(), ElementsAre("daemon-reload", "enable " + kUnit));
    // Clears the call log so the next case's Calls() holds only its own calls.
    fs::remove(dir_.path() / "systemctl-calls");
  }
  EXPECT_THAT(FileNames(units_), ElementsAre(kUnit));  // no temporary file left
}

TEST_F(SystemdControl, InstallOverAnExistingUnitChangesNothing) {
  PutUnitFile();
  auto svc = Wrapper();
  // An existing unit is an error before anything is written or run: the file keeps its content and
  // systemctl is never called.
  EXPECT_EQ(svc->Install().message(), "service larkspire-agent already exists");
  EXPECT_EQ(Slurp(UnitFile()), "[Unit]\n");
  EXPECT_THAT(Calls(), IsEmpty());
}

// After any failed systemctl step the new unit file is gone; when enable fails a second
// daemon-reload follows its removal, when the first reload fails nothing more runs.
TEST_F(SystemdControl, FailedInstallLeavesNoUnitBehind) {
  const struct {
    Answer failure;
    std::vector<std::string> calls;
  } cases[] = {
      {{"daemon-reload", 1, "Failed to reload daemon: Access denied\n"}, {"daemon-reload"}},
      {{"enable " + kUnit, 1, "Failed to enable unit: Access denied\n"},
       {"daemon-reload", "enable " + kUnit, "daemon-reload"}},
  };
  for (const auto& [failure, calls] : cases) {
    fs::remove(dir_.path() / "systemctl-calls");
    auto svc = Wrapper({failure});
    Error err = svc->Install();
    // Errors read "systemctl <args>: exit status <n>: <output>" with the trailing newline dropped,
    // e.g. "systemctl daemon-reload: exit status 1: Failed to reload daemon: Access denied".
    EXPECT_EQ(err.message(), "systemctl " + failure.args + ": exit status 1: " +
                                 failure.output.substr(0, failure.output.size() - 1));
    EXPECT_FALSE(fs::exists(UnitFile())) << failure.args;
    EXPECT_THAT(Calls(), ::testing::ElementsAreArray(calls));
  }
}

TEST_F(SystemdControl, UninstallDisablesRemovesAndReloads) {
  PutUnitFile();
  auto svc = Wrapper();
  // An Error tests false when there is none; the order is disable, remove the file, then reload.
  ASSERT_FALSE(svc->Uninstall());
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_THAT(Calls(), ElementsAre("disable " + kUnit, "daemon-reload"));
}

TEST_F(SystemdControl, UninstallWithoutAUnitOrWhenDisableFailsKeepsEverything) {
  // Without a unit file the error comes before systemctl is run, so the scripted disable failure
  // is not seen until the file exists.
  auto svc = Wrapper({{"disable " + kUnit, 1, "Failed to disable unit: Access denied"}});
  EXPECT_EQ(svc->Uninstall().message(), "service larkspire-agent is not installed");
  EXPECT_THAT(Calls(), IsEmpty());

  PutUnitFile();
  // This output has no trailing newline, and the message keeps it whole.
  EXPECT_EQ(
      svc->Uninstall().message(),
      "systemctl disable " + kUnit + ": exit status 1: Failed to disable unit: Access denied");
  // A failed disable leaves the unit file in place.
  EXPECT_TRUE(fs::exists(UnitFile()));
}

TEST_F(SystemdControl, StartDoesNotWaitStopDoes) {
  auto svc = Wrapper();
  ASSERT_FALSE(svc->Start());
  ASSERT_FALSE(svc->Stop());
  // Start passes --no-block so it returns without waiting for the unit to come up; stop has no
  // such flag.
  EXPECT_THAT(Calls(), ElementsAre("start --no-block " + kUnit, "stop " + kUnit));
}

TEST_F(SystemdControl, StartAndStopOfAnUnknownUnitSayItIsNotInstalled) {
  // What systemd 252 answers; any other failure keeps systemctl's words.
  auto svc = Wrapper(
      {{"start --no-block " + kUnit, 5,
        "Failed to start larkspire-agent.service: Unit larkspire-agent.service not found.\n"},
       {"stop " + kUnit, 5,
        "Failed to stop larkspire-agent.service: Unit larkspire-agent.service not loaded.\n"}});
  // Exit status 5 with systemctl's not-found or not-loaded text becomes the not-installed error.
  EXPECT_EQ(svc->Start().message(), "service larkspire-agent is not installed");
  EXPECT_EQ(svc->Stop().message(), "service larkspire-agent is not installed");

  // A different status and text keep the general systemctl error form.
  svc = Wrapper({{"stop " + kUnit, 1, "Failed to stop larkspire-agent.service: Access denied\n"}});
  EXPECT_EQ(svc->Stop().message(), "systemctl stop " + kUnit +
                                       ": exit status 1: Failed to stop larkspire-agent.service: "
                                       "Access denied");
}

// Status reads both properties in a single show call and maps them to a State.
TEST_F(SystemdControl, StatusAsksForTheLoadAndActiveState) {
  auto svc = Wrapper(
      {{"show -p LoadState,ActiveState " + kUnit, 0, "LoadState=loaded\nActiveState=active\n"}});
  auto st = svc->Status();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, State::Running);

  // Without systemd as the system's manager, systemctl says so and fails.
  svc = Wrapper({{"show -p LoadState,ActiveState " + kUnit, 1,
                  "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                  "Failed to connect to bus: Host is down\n"}});
  st = svc->Status();
  ASSERT_FALSE(st);
  // The trailing newline is dropped and the remaining lines are joined with "; ".
  EXPECT_EQ(st.error().message(),
            "systemctl show -p LoadState,ActiveState " + kUnit +
                ": exit status 1: System has not been booted with systemd as init system (PID 1). "
                "Can't operate.; Failed to connect to bus: Host is down");
}

// The configured systemctl path does not exist, so starting the process fails.
TEST_F(SystemdControl, MissingSystemctlIsAnError) {
  SystemdOptions opt;
  opt.unit_dir = units_;
  opt.systemctl = PathString(dir_.path() / "no-systemctl");
  auto svc = NewSystemd(Config(), nullptr, opt);
  Error err = svc->Start();
  // The message names the command and the failure to start it, and the error matches
  // errors::NotFound().
  EXPECT_THAT(err.message(), HasSubstr("systemctl start --no-block " + kUnit + ": start "));
  EXPECT_TRUE(err.Is(errors::NotFound()));
}

// Line order does not matter; activating and reloading count as running; failed, deactivating and
// masked count as stopped; not-found is NotInstalled only while inactive, an active not-found unit
// is Running; an unrecognised LoadState or ActiveState, or empty output, is Unknown.
TEST(SystemdState, FromSystemctlShow) {
  const struct {
    std::string show;
    State want;
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", State::Running},
      {"LoadState=loaded\nActiveState=activating\n", State::Running},
      {"LoadState=loaded\nActiveState=reloading\n", State::Running},
      {"ActiveState=inactive\nLoadState=loaded\n", State::Stopped},
      {"LoadState=loaded\nActiveState=failed\n", State::Stopped},
      {"LoadState=loaded\nActiveState=deactivating\n", State::Stopped},
      {"LoadState=masked\nActiveState=inactive\n", State::Stopped},
      {"LoadState=not-found\nActiveState=inactive\n", State::NotInstalled},
      // Uninstalled while running: it runs until stopped.
      {"LoadState=not-found\nActiveState=active\n", State::Running},
      {"LoadState=bad-setting\nActiveState=inactive\n", State::Unknown},
      {"LoadState=loaded\nActiveState=maintenance\n", State::Unknown},
      {"", State::Unknown},
  };
  // The input is printed on mismatch.
  for (const auto& [show, want] : cases) EXPECT_EQ(ParseSystemdState(show), want) << show;
}

TEST(SystemdInteractive, OnlyAServiceOfSystemdIsNotAtAPrompt) {
  // Only a first argument of 1 together with a non-empty second argument gives false.
  EXPECT_FALSE(InteractiveFor(1, "0b6c8e0f3a3f4c1c9d6a3f1e2b4c5d6e"));
  EXPECT_TRUE(InteractiveFor(1, ""));  // reparented to init after its shell ended
  EXPECT_TRUE(InteractiveFor(4242, "0b6c8e0f3a3f4c1c9d6a3f1e2b4c5d6e"));  // a shell of a service
}

// A socket that plays systemd's notify socket: the variables that systemd gives a notify
// service point at it, and each datagram the agent sends can be read back.
class NotifySocket : public ::testing::Test {
 protected:
  // Each test gets its own bound socket before anything reads NOTIFY_SOCKET.
  void SetUp() override {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    // An abstract name, as systemd itself uses.
    const std::string name = "larkspire-notify-" + HexToken(8);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays zero from addr{}, which marks an abstract name, and the name is copied
    // from byte 1; NOTIFY_SOCKET gets the same name with a leading "@".
    name.copy(addr.sun_path + 1, name.size());
    // The address length covers only the bytes used, because an abstract name has no terminator
    // and any extra zero bytes would become part of the name.
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  }

  void TearDown() override {
    // All three variables are cleared so later tests in the same process start without them.
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(v);
    if (fd_ >= 0) ::close(fd_);
  }

  // The next datagram, waiting at most 10 seconds; empty when none came.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 10000 ms; a timeout or a poll error returns an empty string.
    if (::poll(&p, 1, 10000) != 1) return "";
    return Pending();
  }

  // A datagram already queued, without waiting; empty when there is none.
  std::string Pending() {
    char buf[512];
    // MSG_DONTWAIT makes recv fail at once on an empty queue, which maps to an empty string; a
    // datagram longer than 512 bytes is cut short.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // 2000000 microseconds is a 2 second watchdog, claimed for the process with this id.
  static void WatchdogFor(pid_t pid) {
    ::setenv("WATCHDOG_USEC", "2000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(pid).c_str(), 1);
  }

  int fd_ = -1;
};

// Unlike Held, Stop returns its scripted error at once.
class ProgramDouble : public Runnable {
 public:
  Error Start() override {
    ++starts;
    return start_err;
  }
  Error Stop() override {
    ++stops;
    return stop_err;
  }
  Error start_err, stop_err;
  std::atomic<int> starts{0}, stops{0};
};

// Start must be followed by READY=1, a WATCHDOG=1 at each clock wake, STOPPING=1 on interrupt, and
// nothing further once Run has returned.
TEST_F(NotifySocket, RunReportsReadyKeepsTheWatchdogAliveAndReportsStopping) {
  WatchdogFor(::getpid());
  FakeClock clock;
  ProgramDouble program;
  program.stop_err = Error::New("agent did not stop within 10 seconds");
  SystemdOptions opt;
  opt.clock = &clock;
  auto svc = NewSystemd(ConfigFor("linux"), &program, opt);
  // Run receives a factory for its interrupt context; calling interrupt() cancels that context,
  // and Run then begins stopping.
  auto [interrupted, interrupt] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async,
                        [&, ctx = interrupted] { return svc->Run([ctx] { return ctx; }); });

  // READY=1 is sent once Start has succeeded.
  EXPECT_EQ(Next(), "READY=1");
  EXPECT_EQ(program.starts, 1);
  const SteadyTime t0 = clock.Monotonic();
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock.AdvanceToNextWake());
    EXPECT_EQ(Next(), "WATCHDOG=1");
    // Example: WATCHDOG_USEC 2000000 is 2 s, so pings come every 1 s, at t0+1s and t0+2s.
    EXPECT_EQ(clock.Monotonic() - t0, i * 1s);  // half of WATCHDOG_USEC
  }
  interrupt();
  EXPECT_EQ(Next(), "STOPPING=1");
  // Run returns Stop's error unchanged.
  EXPECT_EQ(run.get().message(), "agent did not stop within 10 seconds");
  EXPECT_EQ(program.stops, 1);
  // No datagram is left queued after Run returns.
  EXPECT_EQ(Pending(), "");
}

TEST_F(NotifySocket, AProgramThatFailsToStartIsNeverReportedReady) {
  ProgramDouble program;
  program.start_err = Error::New("no run function");
  auto svc = NewSystemd(ConfigFor("linux"), &program, {});
  // A failed Start ends Run at once with its error, without READY=1 or a call to Stop.
  EXPECT_EQ(svc->Run([] { return Context::Background(); }).message(), "no run function");
  EXPECT_EQ(program.stops, 0);
  EXPECT_EQ(Pending(), "");
}

TEST_F(NotifySocket, AtAPromptRunStartsAndStopsWithoutNotifying) {
  ::unsetenv("NOTIFY_SOCKET");
  ProgramDouble program;
  auto svc = NewSystemd(ConfigFor("linux"), &program, {});
  auto [interrupted, interrupt] = WithCancel(Context::Background());
  // Canceled before Run, so Run stops the program right after starting it.
  interrupt();
  // Without NOTIFY_SOCKET Run still starts and stops the program, succeeds and sends nothing.
  EXPECT_FALSE(svc->Run([&] { return interrupted; }));
  EXPECT_EQ(program.starts, 1);
  EXPECT_EQ(program.stops, 1);
  EXPECT_EQ(Pending(), "");
}

// systemd may name its notify socket by a path as well as an abstract name.
TEST_F(NotifySocket, NotifyReachesASocketNamedByPath) {
  TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Path names start at sun_path[0]; the copy is capped one byte short, so the zeroed last byte
  // keeps the path terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // Notify sends to a path socket without error.
  EXPECT_FALSE(Notify("READY=1"));
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ::close(fd);
  // A failed recv returns -1, clamped to 0 so the string is empty instead of being built with a
  // negative length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "READY=1");
}

TEST_F(NotifySocket, ANotifySocketThatCannotBeReachedIsAnError) {
  // Cases: a relative name with neither "/" nor "@", an abstract and an absolute name of 121
  // bytes, longer than sun_path's 108 bytes on Linux, and a path in a folder that does not exist;
  // each error starts with "notify systemd READY=1: ".
  const std::string too_long(120, 'n');
  for (const std::string& name : std::vector<std::string>{"run/systemd/notify", "@" + too_long,
                                                          "/" + too_long, "/nonexistent/notify"}) {
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_THAT(Notify("READY=1").message(), HasSubstr("notify systemd READY=1: ")) << name;
  }
  ::setenv("NOTIFY_SOCKET", "", 1);  // as good as none
  // An empty NOTIFY_SOCKET counts as unset: no error and nothing sent.
  EXPECT_FALSE(Notify("READY=1"));
  EXPECT_EQ(Pending(), "");
}

// WATCHDOG_USEC must be a positive integer; WATCHDOG_PID, when set, must be this process's numeric
// id.
TEST_F(NotifySocket, WatchdogOnlyWhenSetForThisProcess) {
  // No WATCHDOG_USEC: no watchdog.
  EXPECT_EQ(WatchdogInterval(), std::nullopt);
  WatchdogFor(::getpid());
  EXPECT_EQ(WatchdogInterval(), std::optional<Duration>(2s));
  ::unsetenv("WATCHDOG_PID");
  // With WATCHDOG_PID unset the interval still applies.
  EXPECT_EQ(WatchdogInterval(), std::optional<Duration>(2s));
  WatchdogFor(::getppid());  // a parent's watchdog is not ours to feed
  EXPECT_EQ(WatchdogInterval(), std::nullopt);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  for (const char* usec : {"soon", "", "0", "-1", "2000000s"}) {
    ::setenv("WATCHDOG_USEC", usec, 1);
    EXPECT_EQ(WatchdogInterval(), std::nullopt) << usec;
  }
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", "self", 1);
  // A WATCHDOG_PID that is not a number disables the watchdog even when WATCHDOG_USEC is valid.
  EXPECT_EQ(WatchdogInterval(), std::nullopt);
}

}  // namespace
}  // namespace larkspire::svc

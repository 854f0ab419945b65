#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/task_group.h"
#include "base/text.h"
#include "config/config.h"
#include "log/log.h"
#include "svc/notify_posix.h"
#include "svc/systemd_service.h"
#include "svc/systemd_unit.h"

namespace larkspire::svc {

namespace {

// The folder named by "--data-dir" in the service's arguments, else the default one.
std::string dataDirOf(const ServiceConfig& config) {
  for (size_t i = 0; i + 1 < config.Arguments.size(); ++i) {
    if (config.Arguments[i] == "--data-dir") return config.Arguments[i + 1];
  }
  return config::DataDir();
}

// systemctl's message on one line, as the commands print errors.
std::string oneLine(std::string_view output) {
  std::string out;
  for (char c : TrimSpace(output)) {
    if (c == '\n') {
      out += "; ";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

// systemctl's exit status for a unit it does not know (LSB's "program is not installed").
constexpr int kUnitNotFound = 5;

void warnOnError(const Error& err, std::string_view msg) {
  if (err) log::Warn(msg, {{"err", err}});
}

class SystemdService : public Service {
 public:
  SystemdService(ServiceConfig config, Runnable* program, SystemdOptions options)
      : config_(std::move(config)),
        program_(program),
        opt_(std::move(options)),
        unit_(config_.Name + ".service") {}

  Error Run(const InterruptScope& interrupt) override {
    if (program_ == nullptr) return Error::New("no program to run");
    // systemd's stop request is SIGTERM: the scope is needed in both modes.
    const Context interrupted = interrupt();
    if (auto err = program_->Start(); err) return err;
    warnOnError(Notify("READY=1"), "could not tell systemd that the agent is ready");

    auto [alive, stop_watchdog] = WithCancel(Context::Background());
    TaskGroup tasks;
    if (auto interval = WatchdogInterval()) {
      // Half the interval leaves room for a late wake-up on a loaded machine.
      tasks.Go([this, alive = alive, every = *interval / 2] {
        while (opt_.clock->Sleep(alive, every)) {
          warnOnError(Notify("WATCHDOG=1"), "could not send the watchdog keep-alive");
        }
      });
    }

    interrupted.Wait();
    warnOnError(Notify("STOPPING=1"), "could not tell systemd that the agent is stopping");
    // The keep-alives go on while the agent stops: the watchdog still counts meanwhile.
    Error err = program_->Stop();
    stop_watchdog();
    tasks.Wait();
    return err;
  }

  Error Install() override {
    auto present = unitPresent();
    if (!present) return present.error();
    if (*present) return Error::New("service " + config_.Name + " already exists");
    return writeUnit(true);
  }

  Error Reconfigure() override {
    auto present = unitPresent();
    if (!present) return present.error();
    if (!*present) return notInstalled();
    return writeUnit(false);
  }

  Error Uninstall() override {
    auto present = unitPresent();
    if (!present) return present.error();
    if (!*present) return notInstalled();
    if (auto err = systemctl({"disable", unit_}); err) return err;
    std::error_code ec;
    if (!fs::remove(unitFile(), ec) && ec) return FileError("remove " + PathString(unitFile()), ec);
    return systemctl({"daemon-reload"});
  }

  Error Start() override { return control({"start", "--no-block", unit_}); }

  Error Stop() override { return control({"stop", unit_}); }

  Result<State> Status() override {
    auto out = systemctlOutput({"show", "-p", "LoadState,ActiveState", unit_});
    if (!out) return out.error();
    return ParseSystemdState(*out);
  }

 private:
  fs::path unitFile() const { return opt_.unit_dir / unit_; }

  // Writes the unit and has systemd load and enable it. A new unit (`fresh`) that
  // systemd was not made to use is taken back, so a failed install leaves no
  // registration behind; a changed one stays as written for the next attempt.
  Error writeUnit(bool fresh) {
    auto exe = executable();
    if (!exe) return exe.error();
    const fs::path file = unitFile();
    if (auto err = WriteFileAtomic(file, SystemdUnit(config_, *exe, dataDirOf(config_))); err) {
      return err;
    }
    auto undo = [&](const Error& err, bool reload) {
      return fresh ? undoInstall(err, reload) : err;
    };
    // Written owner-only like every state file; a unit is read by anybody, as systemd's
    // own are.
    std::error_code ec;
    fs::permissions(file, fs::perms(0644), ec);
    if (ec) return undo(FileError("chmod " + PathString(file), ec), false);
    if (auto err = systemctl({"daemon-reload"}); err) return undo(err, false);
    if (auto err = systemctl({"enable", unit_}); err) return undo(err, true);
    return {};
  }

  Result<bool> unitPresent() const {
    std::error_code ec;
    const auto st = fs::symlink_status(unitFile(), ec);
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) return FileError("look up " + PathString(unitFile()), ec);
    return true;
  }

  Result<std::string> executable() const {
    std::error_code ec;
    fs::path exe = config_.Executable.empty() ? fs::canonical("/proc/self/exe", ec)
                                              : fs::absolute(U8Path(config_.Executable), ec);
    if (ec) return FileError("resolve executable path", ec);
    return PathString(exe);
  }

  // Takes back a unit file that systemd was not made to use, so a failed install leaves
  // no registration behind.
  Error undoInstall(const Error& err, bool reload) {
    std::error_code ec;
    fs::remove(unitFile(), ec);
    if (reload) warnOnError(systemctl({"daemon-reload"}), "could not reload systemd's units");
    return err;
  }

  Error notInstalled() const {
    return ErrNotInstalled().WrapAs("service " + config_.Name + " is not installed");
  }

  // Starting or stopping a unit that systemd neither finds on disk nor has loaded (one
  // removed while it ran stays loaded until it stops) ends systemctl with status 5; the
  // commands say so as they do on Windows, not in systemctl's words.
  Error control(std::vector<std::string> args) {
    int status = 0;
    Error err = systemctlOutput(std::move(args), &status).error();
    return status == kUnitNotFound ? notInstalled() : err;
  }

  Error systemctl(std::vector<std::string> args) {
    return systemctlOutput(std::move(args)).error();
  }

  // `status`, when given, receives systemctl's exit status.
  Result<std::string> systemctlOutput(std::vector<std::string> args, int* status = nullptr) {
    std::string line = "systemctl";
    for (const auto& a : args) line += " " + a;
    ProcessOptions p;
    p.argv.push_back(opt_.systemctl);
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.timeout = opt_.systemctl_timeout;
    auto res = RunProcess(Context::Background(), p);
    if (!res) return res.error().Wrap(line);
    if (status != nullptr) *status = res->exit_code;
    if (res->exit_code != 0) {
      std::string msg = line + ": exit status " + std::to_string(res->exit_code);
      if (auto text = oneLine(res->output); !text.empty()) msg += ": " + text;
      return Error::New(msg);
    }
    return std::move(res->output);
  }

  const ServiceConfig config_;
  Runnable* const program_;
  const SystemdOptions opt_;
  const std::string unit_;
};

// "Key=value" lines; the value of `key`, empty when absent.
std::string_view showValue(std::string_view show, std::string_view key) {
  while (!show.empty()) {
    const size_t end = show.find('\n');
    std::string_view line = TrimSpace(show.substr(0, end));
    show = end == std::string_view::npos ? std::string_view() : show.substr(end + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

}  // namespace

State ParseSystemdState(std::string_view show) {
  const std::string_view load = showValue(show, "LoadState");
  const std::string_view active = showValue(show, "ActiveState");
  const bool inactive = active == "inactive" || active == "failed";
  // A unit removed while it still runs stays loaded as "not-found" until it stops.
  if (load == "not-found" && inactive) return State::NotInstalled;
  if (load != "loaded" && load != "not-found" && load != "masked") return State::Unknown;
  if (active == "active" || active == "activating" || active == "reloading") return State::Running;
  if (inactive || active == "deactivating") return State::Stopped;
  return State::Unknown;
}

bool InteractiveFor(int parent_pid, std::string_view invocation_id) {
  return parent_pid != 1 || invocation_id.empty();
}

std::unique_ptr<Service> NewSystemd(const ServiceConfig& config, Runnable* program,
                                    SystemdOptions options) {
  return std::make_unique<SystemdService>(config, program, std::move(options));
}

Result<std::unique_ptr<Service>> New(const ServiceConfig& config, Runnable* program) {
  if (config.Name.empty()) return Error::New("the service configuration has no name");
  return NewSystemd(config, program, SystemdOptions{});
}

bool Interactive() {
  const char* id = std::getenv("INVOCATION_ID");
  return InteractiveFor(static_cast<int>(::getppid()), id == nullptr ? "" : id);
}

}  // namespace larkspire::svc

/*
 * Helpers shared by the commands, all keyed by the data directory's layout and the build's
 * constants. The service registration and its wrapper come from serviceConfig and newService, the
 * boot log from bootLogger.
 */
#include "main/hints.h"

#include "base/file.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "config/datadir.h"
#include "localui/socket.h"
#include "main/process_facts.h"

namespace larkspire::cli {

// For example, Hint("start") gives "larkspire-agent start " followed by the build's administrator
// phrase.
std::string Hint(const std::string& command) {
  return "larkspire-agent " + command + " " + buildinfo::kAsAdministrator;
}

bool uiAvailable(const std::string& data_dir) {
  std::error_code ec;
  const auto st = fs::symlink_status(config::DataLayout(data_dir).OpenCodeFile(), ec);
  // Only a missing file counts as no page; any other result of the lookup, including an error,
  // goes on to the port check.
  if (st.type() == fs::file_type::not_found) return false;
  const auto cfg = config::Load(data_dir);
  return localui::net::Listening(cfg ? cfg->LocalUIPort : config::kDefaultLocalUIPort);
}

void removeStaleOpenCode(const std::string& data_dir) {
  const fs::path path = config::DataLayout(data_dir).OpenCodeFile();
  std::error_code ec;
  // remove returns false with no error for a file that is not there, so only a real failure other
  // than "no such file" is logged.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    log::Warn("stale open code not removed",
              {{"err", FileError("remove " + PathString(path), ec)}});
  }
}

Result<svc::ServiceConfig> serviceConfig(const std::string& data_dir) {
  svc::ServiceConfig c = svc::ConfigFor(buildinfo::kOS);
  // The default directory needs no argument; any other, even a relative one such as "data", is
  // stored as its absolute path so the registration does not depend on the working directory at
  // install time.
  if (data_dir != config::DataDir()) {
    std::error_code ec;
    const fs::path abs = fs::absolute(U8Path(data_dir), ec);
    if (ec) return FileError("data dir", ec);
    c.Arguments.push_back("--data-dir");
    c.Arguments.push_back(PathString(abs));
  }
  return c;
}

Result<std::unique_ptr<svc::Service>> newService(const std::string& data_dir,
                                                 svc::Runnable* program,
                                                 const ServiceFactory& make) {
  auto config = serviceConfig(data_dir);
  if (!config) return config.error();
  return make(*config, program);
}

std::pair<std::shared_ptr<const log::Logger>, std::function<void()>> bootLogger(
    const std::string& data_dir, std::shared_ptr<log::Tap> tap) {
  // The stderr fallback's closer does nothing; the file's closer holds the sink, keeping it alive
  // until it is called.
  auto file = OpenAppendPrivate(config::DataLayout(data_dir).LogFile());
  if (!file) {
    return {std::make_shared<log::Logger>(log::StderrSink(), log::Level::kInfo, &Clock::Real(),
                                          std::move(tap)),
            [] {}};
  }
  auto sink = std::make_shared<log::FileSink>(*file);
  return {std::make_shared<log::Logger>(sink, log::Level::kInfo, &Clock::Real(), std::move(tap)),
          [sink] { sink->Close(); }};
}

Result<std::string> executable() {
  auto path = ExecutablePath();
  if (!path) return path;
  std::error_code ec;
  // canonical resolves every link and fails when the reported path no longer exists.
  const fs::path resolved = fs::canonical(U8Path(*path), ec);
  if (ec) return FileError("resolve executable path", ec);
  return PathString(resolved);
}

}  // namespace larkspire::cli

// The data directory and config.json: where the agent keeps its state by default, and
// the few settings an administrator may change (API origin, local page port, proxy, log
// level). The file is optional; every setting has a default.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "netx/proxy.h"

namespace larkspire::config {

inline constexpr int kDefaultLocalUIPort = 38457;

// The API origin this build talks to when config.json names none.
extern const char* const kDefaultAPIOrigin;

struct Config {
  std::string DataDir;  // as the caller passed it, not made absolute
  std::string APIOrigin;
  int LocalUIPort = kDefaultLocalUIPort;
  std::string ProxyURL;
  std::string LogLevel = "info";
};

// The default data directory for an operating system word: on "windows" the folder
// "Larkspire" under %ProgramData% (C:\ProgramData when unset), elsewhere
// "/var/lib/larkspire".
std::string DataDirFor(std::string_view os, const netx::Getenv& getenv = netx::SystemGetenv());

// The default for the running system, computed once.
const std::string& DataDir();

// Checks that the directory exists (never creates it), reads the file and validates the
// proxy URL.
Result<Config> Load(const std::string& data_dir);

// Reads config.json in the directory; a missing file gives the defaults.
Result<Config> Read(const std::string& data_dir);

// Sets "proxy_url" in config.json (removes it for an empty URL), keeping every other key.
// Validates first, so an invalid proxy leaves the file unchanged.
Error SetProxyURL(const std::string& data_dir, const std::string& proxy_url);

}  // namespace larkspire::config

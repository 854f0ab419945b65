// The data directory and config.json: where the agent keeps its state by default, and
// the few settings an administrator may change (API origin, local page port, proxy, log
// level). The file is optional; every setting has a default.
#pragma once

#include <optional>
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

// The settings that config.json's text gives, for the data directory: what Read does once
// the file is read (and what it wraps in "parse config: "). Keys in any letter case;
// unknown keys ignored; a value of the wrong type fails the whole file:
//   cannot read string into local_ui_port of type integer
// An out-of-range port is replaced by the default with a warning on the default log.
Result<Config> Decode(std::string_view text, const std::string& data_dir);

// Sets "proxy_url" in config.json (removes it for an empty URL), keeping every other key.
// Validates first, so an invalid proxy leaves the file unchanged.
Error SetProxyURL(const std::string& data_dir, const std::string& proxy_url);

// The text SetProxyURL writes, from config.json's current text (nullopt when the file is
// missing): every key sorted, indented by two spaces, with a final line feed. Does not
// validate the URL.
Result<std::string> RewriteProxyURL(const std::optional<std::string>& current,
                                    std::string_view proxy_url);

}  // namespace larkspire::config

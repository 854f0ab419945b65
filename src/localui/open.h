// The `open` command: reads the running agent's current open code from the data
// directory, builds the one-time link and hands it to the browser through a short-lived
// local redirect file, so the code never stands on a command line. Where there is no
// desktop to open a browser in, it prints the link instead.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace larkspire::localui {

// "http://127.0.0.1:<local_ui_port>/?t=<code>", or the advice the user needs instead.
Result<std::string> openURL(const std::string& data_dir);

// A new folder "larkspire-open-<random>" in `parent` (the system's temporary folder when
// empty) holding "open.html" (owner-only), a page that sends the browser on to `link` at
// once. Returns the folder and the file; nothing is left behind on failure.
Result<std::pair<std::filesystem::path, std::filesystem::path>> writeRedirect(
    const std::filesystem::path& parent, const std::string& link);

// The redirect page's text.
std::string redirectPage(const std::string& link);

// The program and leading arguments that open a file in the user's browser, the file's
// path to be appended; none when there is no desktop session to open it in. `getenv`
// reads the environment.
std::optional<std::vector<std::string>> browserCommand(
    const std::function<const char*(const char*)>& getenv);

// True when the error (or its cause) is the system refusing access.
bool accessDenied(const Error& err);

struct OpenOptions {
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
  // Runs the browser command to its end; a failure to start it or a bad exit is an error.
  std::function<Error(const std::vector<std::string>& argv)> run;
  std::function<const char*(const char*)> getenv;
  Duration linger{std::chrono::seconds(10)};  // how long the browser gets to read the file
  const Clock* clock = &Clock::Real();
  std::ostream* out = nullptr;
};

// The whole command.
Error openUI(const std::string& data_dir, const OpenOptions& options);

// The command as the command line runs it: the real environment, child processes and
// standard output.
Error openUI(const std::string& data_dir);

}  // namespace larkspire::localui

// The command line: the command tree, its texts, and the error and exit convention
// (one line "larkspire-agent: <error>" on standard error and status 1 for any failure).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::cli {

// What the commands do, replaceable so the tree can be tested without side effects.
struct Actions {
  // The agent in the foreground until `ctx` ends (the service runs this too).
  std::function<Error(const std::string& data_dir)> run;
  // The local page in the browser.
  std::function<Error(const std::string& data_dir)> open;
  // install (with its proxy URL), uninstall, start, stop; the success line is printed
  // after it returns, anything before it goes to `out`.
  std::function<Error(const std::string& action, const std::string& data_dir,
                      const std::string& proxy_url, std::ostream& out)>
      service;
  std::function<Error(const std::string& data_dir, std::ostream& out)> status;
  // The checks, as text or one JSON document; returns the exit status (1: a check failed).
  std::function<int(const std::string& data_dir, bool json, std::ostream& out)> diagnose;
};

// The real actions of this build.
Actions DefaultActions();

// Parses and runs args (args[0] is the program) and returns the exit status.
int Execute(const std::vector<std::string>& args, const Actions& actions, std::ostream& out,
            std::ostream& err);

}  // namespace larkspire::cli

/*
 * Joins the executable and its arguments into one command line, then, unless it already opens with
 * a quote, wraps the leading executable text in quotes.
 */
#include "svc/command_line.h"

#include "base/process.h"

namespace larkspire::svc {

std::string commandLine(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line = WindowsCommandLine(argv);
  if (line.starts_with('"')) return line;
  return '"' + executable + '"' + line.substr(executable.size());
}

}  // namespace larkspire::svc

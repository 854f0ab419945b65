#include "base/process.h"

#include <optional>

#include "base/text.h"

namespace larkspire {

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opt) {
  std::optional<ClockLimit> limit;
  if (opt.timeout > Duration::zero()) limit.emplace(ctx, *opt.clock, opt.timeout);
  auto proc = Process::Start(opt);
  if (!proc) return proc.error();
  auto result = proc->Wait(limit ? limit->ctx() : ctx);
  if (!result && limit && limit->Fired()) {
    return errors::DeadlineExceeded().WrapAs("timed out after " + FormatDuration(opt.timeout));
  }
  return result;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    const bool plain = !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos;
    if (plain) {
      line += arg;
    } else if (i == 0) {
      // The program's name is read up to the next double quote, without escapes; file
      // names cannot hold a double quote.
      line += '"' + arg + '"';
    } else {
      // Backslashes are literal except before a double quote, where each pair gives one
      // and an odd one escapes the quote; so double them before a quote, including the
      // closing one.
      line += '"';
      size_t slashes = 0;
      for (char c : arg) {
        if (c == '\\') {
          ++slashes;
          continue;
        }
        line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        line += c;
      }
      line.append(slashes * 2, '\\');
      line += '"';
    }
  }
  return line;
}

}  // namespace larkspire

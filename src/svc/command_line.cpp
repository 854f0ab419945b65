#include "svc/command_line.h"

namespace larkspire::svc {

std::string quoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only before a double quote (the one in the text, or the
    // closing one).
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string commandLine(std::string_view executable, const std::vector<std::string>& args) {
  std::string out = "\"";
  out += executable;
  out += '"';
  for (const std::string& a : args) {
    out += ' ';
    out += quoteArgument(a);
  }
  return out;
}

}  // namespace larkspire::svc

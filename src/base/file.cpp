#include "base/file.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace larkspire {

fs::path U8Path(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string PathString(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

Error FileError(std::string_view context, std::error_code ec) {
  // The system category holds the platform's own codes (Windows error codes there); they
  // get their text where every such code does.
  if (ec.category() == std::system_category()) return SystemError(context, ec.value());
  std::string text = std::string(context) + ": " + ec.message();
  if (ec == std::errc::no_such_file_or_directory) {
    return errors::NotFound().WrapAs(std::move(text), ec.value());
  }
  return Error::WithCode(std::move(text), ec.value());
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec)
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!ec) ec = std::make_error_code(std::errc::permission_denied);
    return FileError("open " + PathString(path), ec);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return FileError("read " + PathString(path), std::make_error_code(std::errc::io_error));
  }
  return buf.str();
}

}  // namespace larkspire

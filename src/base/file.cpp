/*
 * These are the portable file helpers: UTF-8 path conversion, turning std::error_code values into
 * Errors that name the operation and file, and whole or piecewise reads through std::ifstream.
 * Streams report no error code, so open and read failures are worked out afterwards and given a
 * generic code.
 */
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
  // A missing file is wrapped under the NotFound sentinel, so callers can test
  // Is(errors::NotFound()) while the message and code stay as built here.
  if (ec == std::errc::no_such_file_or_directory) {
    return errors::NotFound().WrapAs(std::move(text), ec.value());
  }
  return Error::WithCode(std::move(text), ec.value());
}

namespace {

// Why a stream could not open `path`, as near as the standard library lets one tell.
Error openError(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist reports no_such_file_or_directory. One that exists is taken as
  // unreadable and reports permission_denied. A failure of the existence check itself is reported
  // as it came.
  if (!fs::exists(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!ec) ec = std::make_error_code(std::errc::permission_denied);
  return FileError("open " + PathString(path), ec);
}

Error readError(const fs::path& path) {
  return FileError("read " + PathString(path), std::make_error_code(std::errc::io_error));
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return openError(path);
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only badbit counts as failure, because reaching end of file is how the copy normally stops.
  if (in.bad()) return readError(path);
  return buf.str();
}

struct FileReader::Stream {
  std::ifstream in;
};

FileReader::FileReader(std::unique_ptr<Stream> in, fs::path path, uint64_t size)
    : in_(std::move(in)), path_(std::move(path)), size_(size) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() = default;

Result<FileReader> FileReader::Open(const fs::path& path) {
  auto stream = std::make_unique<Stream>();
  stream->in.open(path, std::ios::binary | std::ios::ate);
  if (!stream->in) return openError(path);
  // Opening at the end (ate) lets tellg give the size, and seekg(0) rewinds so Read starts at the
  // front.
  const auto end = stream->in.tellg();
  stream->in.seekg(0);
  if (end < 0 || !stream->in) return readError(path);
  return FileReader(std::move(stream), path, static_cast<uint64_t>(end));
}

Result<size_t> FileReader::Read(char* buf, size_t size) {
  std::ifstream& in = in_->in;
  // After a short read sets eofbit, later calls return 0 without touching the stream, while the
  // short read itself still returned its gcount.
  if (in.eof()) return size_t{0};
  in.read(buf, static_cast<std::streamsize>(size));
  if (in.bad()) return readError(path_);
  return static_cast<size_t>(in.gcount());
}

}  // namespace larkspire

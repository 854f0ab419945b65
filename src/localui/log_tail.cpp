/*
 * Reads at most the last kLogTailBytes of the file with one seek and one read. It then drops the
 * cut first line and the unfinished last line, and walks backward from the end to collect up to
 * `lines` lines, which it reverses into oldest-first order.
 */
#include "localui/log_tail.h"

#include <fstream>

namespace larkspire::localui {

std::vector<std::string> LogTail(const std::filesystem::path& path, size_t lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  const std::streamoff start = size > static_cast<std::streamoff>(kLogTailBytes)
                                   ? size - static_cast<std::streamoff>(kLogTailBytes)
                                   : 0;
  // For example, a 300,000-byte file gives start 37,856 and a 262,144-byte buffer.
  std::string text(static_cast<size_t>(size - start), '\0');
  in.seekg(start);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return {};

  size_t begin = 0;
  if (start > 0) {
    // The window may start inside a record.
    begin = text.find('\n');
    if (begin == std::string::npos) return {};
    ++begin;
  }
  // The logger appends whole lines; a tail without its line end is still being written.
  size_t end = text.rfind('\n');
  if (end == std::string::npos || end < begin) return {};
  while (end > begin && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;

  std::vector<std::string> out;
  size_t pos = end;
  while (pos > begin && out.size() < lines) {
    const size_t prev = text.rfind('\n', pos - 1);
    const size_t from = prev == std::string::npos || prev < begin ? begin : prev + 1;
    std::string line = text.substr(from, pos - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    // `pos` moves onto the newline that ends the previous line; reaching `begin` ends the walk,
    // and so does `lines` being zero.
    pos = from == begin ? begin : from - 1;
    if (from == begin) break;
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace larkspire::localui

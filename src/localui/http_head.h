// The head of an HTTP/1.x request as the local server reads it from a client it does not
// trust: found incrementally within hard bounds (request line, each header line, the
// whole head, the number of headers), then split into method, target, version and
// fields. Anything out of bounds or malformed ends in an error status, never in growth.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspire::localui {

inline constexpr size_t kMaxRequestLine = 8 * 1024;  // bytes, without the line end
inline constexpr size_t kMaxHeaderLine = 8 * 1024;   // bytes, without the line end
inline constexpr size_t kMaxHeadBytes = 32 * 1024;   // the whole head, line ends included
inline constexpr size_t kMaxHeaders = 100;

// Finds the end of the head in a buffer that only grows between calls; each byte is
// looked at once however the head arrives.
class HeadScanner {
 public:
  enum class State { kMore, kDone, kFail };

  State Scan(std::string_view buf);
  size_t HeadEnd() const { return head_end_; }  // kDone: bytes of the head, blank line included
  int Status() const { return status_; }        // kFail: 414 or 431

 private:
  State fail(int status);

  size_t pos_ = 0;         // next byte to look at
  size_t line_start_ = 0;  // where the current line begins
  size_t lines_ = 0;       // lines seen, the request line included
  size_t head_end_ = 0;
  int status_ = 0;
};

struct Head {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.minor
  std::vector<std::pair<std::string, std::string>> fields;

  // Every value of the named field (names compare without case), in order.
  std::vector<std::string_view> All(std::string_view name) const;
  std::optional<std::string_view> First(std::string_view name) const;
};

// The head as the scanner delimited it; nullopt with *status set (400 or 505) when it is
// malformed.
std::optional<Head> ParseHead(std::string_view head, int* status);

// %XX sequences decoded (an invalid one stays as it is); in a query, '+' is a blank.
std::string PercentDecode(std::string_view s, bool query);

// The first value of `key` in a query string, decoded.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace larkspire::localui

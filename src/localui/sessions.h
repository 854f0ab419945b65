// Sessions of the local page, one per redeemed open link, kept in memory for the agent's
// run. Each has two secrets: the cookie, which the browser keeps from scripts but sends
// to every port of the host, and the page's key, which only the page's own script gets
// (it stays in that origin's sessionStorage) and sends back in a request header. The
// API opens only to both, of one live session: a cookie caught by another program on
// another port is not enough.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::localui {

// Past it the oldest session ends: every `open` makes one.
inline constexpr size_t kMaxSessions = 16;

class Sessions {
 public:
  struct Keys {
    std::string cookie;
    std::string page;
  };

  // A new live session.
  Keys Start();
  // True if one of the cookies and the page key belong to the same live session. Every
  // pair is compared in full, in time independent of where they differ.
  bool Valid(const std::vector<std::string>& cookies, const std::optional<std::string>& page) const;

 private:
  mutable std::mutex mu_;  // guards live_
  std::deque<Keys> live_;  // oldest first
};

}  // namespace larkspire::localui

/*
 * Keeps at most kMaxSessions key pairs in arrival order and evicts the oldest when full. A request
 * is valid only when its page key and one of its cookies match the same pair.
 */
#include "localui/sessions.h"

#include "localui/open_codes.h"

namespace larkspire::localui {

Sessions::Keys Sessions::Start() {
  Keys keys{.cookie = NewToken(), .page = NewToken()};
  std::lock_guard lock(mu_);
  if (live_.size() >= kMaxSessions) live_.pop_front();
  live_.push_back(keys);
  return keys;
}

bool Sessions::Valid(const std::vector<std::string>& cookies,
                     const std::optional<std::string>& page) const {
  if (!page || page->empty()) return false;
  std::lock_guard lock(mu_);
  bool found = false;
  // Every pair and every cookie is compared without an early exit, so the time taken reveals
  // nothing about which one matched.
  for (const Keys& keys : live_) {
    const bool page_ok = SameSecret(keys.page, *page);
    for (const std::string& cookie : cookies) {
      const bool cookie_ok = SameSecret(keys.cookie, cookie);
      found = found || (page_ok && cookie_ok);
    }
  }
  return found;
}

}  // namespace larkspire::localui

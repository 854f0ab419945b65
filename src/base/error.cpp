/*
 * Each Error points to an immutable shared node holding its full text, an optional code and the
 * node it wraps, so copies share one chain and identity is pointer identity. Wrap and WrapAs put a
 * new node in front, and Is and Code walk the links from newest to oldest.
 */
#include "base/error.h"

namespace larkspire {

struct Error::Node {
  std::string text;  // the full message, cause included
  std::shared_ptr<const Node> cause;
  int code = 0;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, 0}));
}

Error Error::WithCode(std::string text, int code) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code}));
}

Error Error::Sentinel(std::string text) { return New(std::move(text)); }

Error Error::Wrap(std::string_view context) const {
  if (!node_) return {};
  std::string text;
  text.reserve(context.size() + 2 + node_->text.size());
  text.append(context).append(": ").append(node_->text);
  return Error(std::make_shared<const Node>(Node{std::move(text), node_, 0}));
}

Error Error::WrapAs(std::string text, int code) const {
  if (!node_) return {};
  return Error(std::make_shared<const Node>(Node{std::move(text), node_, code}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error. Otherwise node identity decides, not text, so two
  // sentinels with equal text never match each other.
  if (!target.node_) return !node_;
  for (auto n = node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  return false;
}

int Error::Code() const {
  for (auto n = node_; n; n = n->cause) {
    // The outermost non-zero code wins, so a code given to WrapAs shadows any code deeper in the
    // chain.
    if (n->code != 0) return n->code;
  }
  return 0;
}

namespace errors {
const Error& Canceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}
const Error& NotFound() {
  static const Error e = Error::Sentinel("not found");
  return e;
}
}  // namespace errors

}  // namespace larkspire

// Error values: a message with an optional wrapped cause, returned instead of thrown.
//
// An empty Error means success, so functions that only report failure return Error and
// callers write `if (auto err = f(); err) return err.Wrap("context");`. Wrapping keeps
// the cause inspectable: Is() walks the chain and compares against sentinel errors, and
// Code() finds the first operating-system error code in it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace larkspire {

class Error {
 public:
  // The success value.
  Error() = default;

  // A leaf error with this text.
  static Error New(std::string text);

  // A leaf error carrying an operating-system error code (errno or GetLastError);
  // the text should already describe it.
  static Error WithCode(std::string text, int code);

  // A sentinel: a leaf that other errors can be compared against with Is(). Every call
  // makes a distinct identity, so keep sentinels in static storage.
  static Error Sentinel(std::string text);

  // "context: cause". Wrapping success gives success, so a call chain can wrap
  // unconditionally.
  Error Wrap(std::string_view context) const;

  // Wraps with a message whose text is given in full (for formats where the cause is not
  // printed at the end); the cause stays inspectable but is not appended. A non-zero
  // `code` is an operating-system error code kept with the message, as WithCode does.
  Error WrapAs(std::string text, int code = 0) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Full text with every cause ("a: b: c"); empty for success.
  const std::string& message() const;

  // The wrapped cause; success for a leaf.
  Error cause() const;

  // True if this error or any cause is the given sentinel (or the same node).
  bool Is(const Error& target) const;

  // The first operating-system code in the chain, or 0.
  int Code() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Sentinels shared across modules.
namespace errors {
// The operation was cancelled by its context.
const Error& Canceled();
// The context's deadline passed.
const Error& DeadlineExceeded();
// A file or key that was looked up does not exist.
const Error& NotFound();
}  // namespace errors

// A value or an error. `Result<T>` converts from either; failure is never an empty Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (!err_) err_ = Error::New("internal error: empty error in Result");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // The failure; success when a value is held.
  const Error& error() const { return err_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace larkspire

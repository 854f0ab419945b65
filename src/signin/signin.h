// The HTTP side of signing a computer in: the OAuth 2.0 device authorization grant
// (RFC 8628) and the registration call that turns an approved code into the computer's
// id and agent token.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netx/http.h"

namespace larkspire::signin {

// Largest response body read from a sign-in endpoint; the rest is cut off.
inline constexpr size_t kMaxResponseBytes = size_t{1} << 20;

// Polling of the device flow. The service's numbers are bounded before they become
// durations: numbers near the integer limits would overflow the clock's arithmetic, and
// a code that outlives a day or a pause of over an hour is no sign-in anybody waits for.
inline constexpr std::chrono::seconds kDefaultExpiry{1800};
inline constexpr std::chrono::seconds kMaxExpiry{24 * 3600};
inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr std::chrono::seconds kMaxInterval{3600};
inline constexpr std::chrono::seconds kSlowDownStep{5};

struct DeviceCode {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;  // seconds; below 1 means kDefaultExpiry, at most kMaxExpiry
  int64_t Interval = 0;   // seconds; 0 or less means kDefaultInterval, at most kMaxInterval
};

struct RegisterInfo {
  std::string UserCode;
  std::string Hostname;
  std::string OS;
  std::string OSVersion;
  std::string Arch;
  std::optional<std::string> HardwareID;
  std::string AgentVersion;
};

struct Registration {
  std::string ComputerID;
  std::string AgentToken;
  std::string OrganizationID;
  std::string OrganizationName;
};

class Client {
 public:
  Client(std::string origin, netx::Client http, const Clock* clock = &Clock::Real());

  // Asks for a device code.
  Result<DeviceCode> Start(const Context& ctx) const;
  // Polls until a person approved the code; returns the access token.
  Result<std::string> Poll(const Context& ctx, const DeviceCode& code) const;
  // Registers the computer with the access token.
  Result<Registration> Register(const Context& ctx, const std::string& access_token,
                                const RegisterInfo& info) const;

  const std::string& Origin() const { return origin_; }

 private:
  struct Answer {
    long status = 0;
    std::string body;  // at most kMaxResponseBytes
  };
  // POSTs JSON to origin + path and returns the status and (cut) body.
  Result<Answer> post(const Context& ctx, std::string_view path, const std::string& bearer,
                      const std::string& request) const;

  std::string origin_;
  netx::Client http_;
  const Clock* clock_;
};

}  // namespace larkspire::signin

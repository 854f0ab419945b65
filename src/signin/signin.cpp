/*
 * Signs a computer in against the service in three HTTP calls made in order: Start gets a device
 * code, Poll repeats the token request with it until a person approves it or it fails, and
 * Register sends the computer's details with the access token that Poll returned. Every call goes
 * through post, which sends JSON to the stripped origin plus a path and keeps at most
 * kMaxResponseBytes of the answer. Answers are decoded with readAnswer and judged on both the HTTP
 * status and the decoded fields.
 */
#include "signin/signin.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/json_text.h"
#include "base/text.h"
#include "protocol/endpoints.h"

namespace larkspire::signin {

LARKSPIRE_JSON_RECORD(DeviceCode, field("device_code", &DeviceCode::DeviceCode),
                      field("user_code", &DeviceCode::UserCode),
                      field("verification_uri", &DeviceCode::VerificationURI),
                      field("verification_uri_complete", &DeviceCode::VerificationURIComplete),
                      field("expires_in", &DeviceCode::ExpiresIn),
                      field("interval", &DeviceCode::Interval))
LARKSPIRE_JSON_RECORD(Registration, field("computerId", &Registration::ComputerID),
                      field("agentToken", &Registration::AgentToken),
                      field("organizationId", &Registration::OrganizationID),
                      field("organizationName", &Registration::OrganizationName))

namespace {

using ojson = nlohmann::ordered_json;

// A 200 without access_token is not success: Poll falls through to the error and status checks.
struct TokenAnswer {
  std::string AccessToken;
  std::string Error;
};

struct ErrorDetail {
  std::string Code;
  std::string Message;
};

struct ErrorAnswer {
  ErrorDetail Error;
};

LARKSPIRE_JSON_RECORD(TokenAnswer, field("access_token", &TokenAnswer::AccessToken),
                      field("error", &TokenAnswer::Error))
LARKSPIRE_JSON_RECORD(ErrorDetail, field("code", &ErrorDetail::Code),
                      field("message", &ErrorDetail::Message))
LARKSPIRE_JSON_RECORD(ErrorAnswer, field("error", &ErrorAnswer::Error))

// Answers are read leniently: a body that is not JSON reads as an empty record, a key of
// the wrong type as an empty field, and the answer is judged by its other rules.
template <class T>
T readAnswer(const std::string& body) {
  auto doc = jsonrec::Parse(body);
  // A body that does not parse yields a default T, so its string fields are empty and the callers'
  // emptiness checks reject it.
  return doc ? jsonrec::Read<T>(*doc).value : T{};
}

// Seconds from the service as a duration of at most `limit`.
Duration atMost(int64_t seconds, std::chrono::seconds limit) {
  // Only caps from above; callers replace low values first. For example, 90000 seconds with a
  // 24-hour limit gives 86400 seconds.
  return std::chrono::seconds(std::min<int64_t>(seconds, limit.count()));
}

}  // namespace

Client::Client(std::string origin, netx::Client http, const Clock* clock)
    : origin_(std::move(origin)), http_(std::move(http)), clock_(clock) {
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
}

Result<Client::Answer> Client::post(const Context& ctx, std::string_view path,
                                    const std::string& bearer, const std::string& request) const {
  netx::Request req{.method = "POST",
                    .url = origin_ + std::string(path),
                    .headers = {{"Content-Type", "application/json"}},
                    .body = request};
  // Start and Poll pass an empty bearer and send no Authorization header; only Register
  // authenticates.
  if (!bearer.empty()) {
    req.headers.emplace_back(std::string(protocol::kAuthorizationHeader),
                             std::string(protocol::kBearerPrefix) + bearer);
  }
  Answer answer;
  auto head = http_.Stream(ctx, req, nullptr, [&](std::string_view chunk) -> Error {
    // Cut, not refused: the answer is judged on what fits.
    const size_t room = kMaxResponseBytes - answer.body.size();
    answer.body.append(chunk.substr(0, std::min(room, chunk.size())));
    return {};
  });
  if (!head) return head.error();
  answer.status = head->status;
  return answer;
}

Result<DeviceCode> Client::Start(const Context& ctx) const {
  ojson req;
  req["client_id"] = protocol::kClientID;
  auto answer = post(ctx, protocol::kDeviceCodePath, "", JSONText(req));
  if (!answer) return answer.error().Wrap("device code request");
  const auto code = readAnswer<DeviceCode>(answer->body);
  // A 200 without device_code is reported as "HTTP 200".
  if (answer->status != 200 || code.DeviceCode.empty()) {
    return Error::New(Str("device code request failed: HTTP ", answer->status));
  }
  return code;
}

Result<std::string> Client::Poll(const Context& ctx, const DeviceCode& code) const {
  // An ExpiresIn of 0 gives 1800 seconds, and 100000 gives 86400 seconds.
  const Duration expiry = code.ExpiresIn < 1 ? kDefaultExpiry : atMost(code.ExpiresIn, kMaxExpiry);
  const SteadyTime deadline = clock_->Monotonic() + expiry;
  Duration interval = code.Interval <= 0 ? kDefaultInterval : atMost(code.Interval, kMaxInterval);

  ojson req;
  req["client_id"] = protocol::kClientID;
  req["device_code"] = code.DeviceCode;
  req["grant_type"] = protocol::kDeviceGrantType;
  const std::string request = JSONText(req);

  for (;;) {
    // The sleep comes before every request, the first included, so no request is made sooner than
    // one interval.
    if (!clock_->Sleep(ctx, interval) || ctx.Done()) return ctx.Err();
    // Checked after the sleep, so no request is sent once the code has outlived its deadline.
    if (clock_->Monotonic() > deadline) return Error::New("sign-in failed: device code expired");
    auto answer = post(ctx, protocol::kDeviceTokenPath, "", request);
    // Transport errors are retried at the same interval unless the context has ended.
    if (!answer) {
      if (ctx.Done()) return ctx.Err();
      continue;  // network trouble: try again until the code expires
    }
    const auto [token, error] = readAnswer<TokenAnswer>(answer->body);
    if (answer->status == 200 && !token.empty()) return token;
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // Each slow_down adds 5 seconds up to kMaxInterval: 5, 10, 15 and so on.
      interval = std::min<Duration>(interval + kSlowDownStep, kMaxInterval);
      continue;
    }
    if (!error.empty()) return Error::New("sign-in failed: " + error);
    // A 5xx answer without an error word loops and tries again. A 200 that has neither a token nor
    // an error word ends up here.
    if (answer->status < 500) return Error::New(Str("sign-in failed: HTTP ", answer->status));
  }
}

Result<Registration> Client::Register(const Context& ctx, const std::string& access_token,
                                      const RegisterInfo& info) const {
  ojson req;
  req["userCode"] = info.UserCode;
  req["hostname"] = info.Hostname;
  req["os"] = info.OS;
  req["osVersion"] = info.OSVersion;
  req["arch"] = info.Arch;
  // A missing hardware id is sent as an explicit JSON null, not as an absent key.
  req["hardwareId"] = info.HardwareID ? ojson(*info.HardwareID) : ojson(nullptr);
  req["agentVersion"] = info.AgentVersion;
  auto answer = post(ctx, protocol::kRegisterPath, access_token, JSONText(req));
  if (!answer) return answer.error().Wrap("register");
  const auto reg = readAnswer<Registration>(answer->body);
  // Only 201 counts as a registration, and only when both the computer id and the agent token are
  // present.
  if (answer->status == 201) {
    if (reg.ComputerID.empty() || reg.AgentToken.empty()) {
      return Error::New("register failed: response is missing computerId or agentToken");
    }
    return reg;
  }
  // Refusals shaped as {"error":{"code","message"}} are reported as "code: message". Any other
  // failure is reported by its status alone.
  if (const auto refusal = readAnswer<ErrorAnswer>(answer->body).Error; !refusal.Code.empty()) {
    return Error::New(refusal.Code + ": " + refusal.Message);
  }
  return Error::New(Str("register failed: HTTP ", answer->status));
}

}  // namespace larkspire::signin

#include "signin/signin.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "protocol/codec.h"
#include "protocol/endpoints.h"

namespace larkspire::signin {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Response bodies are read leniently: a body that is not JSON, or a key of the wrong
// type, leaves the field empty, and the answer is judged by its other rules. Keys match
// without regard to letter case.
json ParseLenient(const std::string& body) {
  if (body.empty()) return json::object();
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : json::object();
}

std::string String(const json& obj, std::string_view key) {
  const json* v = protocol::FindKey(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t Integer(const json& obj, std::string_view key) {
  const json* v = protocol::FindKey(obj, key);
  return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : 0;
}


}  // namespace

Client::Client(std::string origin, netx::Client http, const Clock* clock)
    : origin_(std::move(origin)), http_(std::move(http)), clock_(clock) {
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
}

Result<Client::Answer> Client::post(const Context& ctx, std::string_view path,
                                    const std::string& bearer, const std::string& request) const {
  netx::Request req{.method = "POST", .url = origin_ + std::string(path),
                    .headers = {{"Content-Type", "application/json"}}, .body = request};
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
  const json body = ParseLenient(answer->body);
  DeviceCode code{String(body, "device_code"),        String(body, "user_code"),
                  String(body, "verification_uri"),   String(body, "verification_uri_complete"),
                  Integer(body, "expires_in"),         Integer(body, "interval")};
  if (answer->status != 200 || code.DeviceCode.empty()) {
    return Error::New(Str("device code request failed: HTTP ", answer->status));
  }
  return code;
}

Result<std::string> Client::Poll(const Context& ctx, const DeviceCode& code) const {
  const auto expiry = std::chrono::seconds(code.ExpiresIn < 1 ? 1800 : code.ExpiresIn);
  const SteadyTime deadline = clock_->Monotonic() + expiry;
  Duration interval = std::chrono::seconds(code.Interval <= 0 ? 5 : code.Interval);

  ojson req;
  req["client_id"] = protocol::kClientID;
  req["device_code"] = code.DeviceCode;
  req["grant_type"] = protocol::kDeviceGrantType;
  const std::string request = JSONText(req);

  for (;;) {
    if (!clock_->Sleep(ctx, interval) || ctx.Done()) return ctx.Err();
    if (clock_->Monotonic() > deadline) return Error::New("sign-in failed: device code expired");
    auto answer = post(ctx, protocol::kDeviceTokenPath, "", request);
    if (!answer) {
      if (ctx.Done()) return ctx.Err();
      continue;  // network trouble: try again until the code expires
    }
    const json body = ParseLenient(answer->body);
    const std::string token = String(body, "access_token");
    const std::string error = String(body, "error");
    if (answer->status == 200 && !token.empty()) return token;
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      interval += std::chrono::seconds(5);
      continue;
    }
    if (!error.empty()) return Error::New("sign-in failed: " + error);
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
  req["hardwareId"] = info.HardwareID ? ojson(*info.HardwareID) : ojson(nullptr);
  req["agentVersion"] = info.AgentVersion;
  auto answer = post(ctx, protocol::kRegisterPath, access_token, JSONText(req));
  if (!answer) return answer.error().Wrap("register");
  const json body = ParseLenient(answer->body);
  Registration reg{String(body, "computerId"), String(body, "agentToken"),
                   String(body, "organizationId"), String(body, "organizationName")};
  if (answer->status == 201) {
    if (reg.ComputerID.empty() || reg.AgentToken.empty()) {
      return Error::New("register failed: response is missing computerId or agentToken");
    }
    return reg;
  }
  if (const json* err = protocol::FindKey(body, "error"); err != nullptr && err->is_object()) {
    const std::string code = String(*err, "code");
    if (!code.empty()) return Error::New(code + ": " + String(*err, "message"));
  }
  return Error::New(Str("register failed: HTTP ", answer->status));
}

}  // namespace larkspire::signin

// What the agent knows about the service's endpoints: paths under the API origin, the
// fixed values of the sign-in calls and the size limits it relies on.
#pragma once

#include <cstddef>
#include <string_view>

namespace larkspire::protocol {

// The agent socket, reached with scheme "ws" or "wss" at the API origin.
inline constexpr std::string_view kSocketPath = "/agent/v1";
// Device authorization grant and computer registration.
inline constexpr std::string_view kDeviceCodePath = "/auth/device/code";
inline constexpr std::string_view kDeviceTokenPath = "/auth/device/token";
inline constexpr std::string_view kRegisterPath = "/agent/v1/register";

inline constexpr std::string_view kClientID = "larkspire-agent";
inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// The socket handshake and registration carry "Authorization: Bearer <token>".
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// Largest socket message the agent accepts from the service (1 MiB).
inline constexpr size_t kMaxMessageBytes = size_t{1} << 20;
// Largest job document downloaded (25 MB: 26,214,400 bytes).
inline constexpr size_t kMaxDocumentBytes = size_t{25} << 20;

}  // namespace larkspire::protocol

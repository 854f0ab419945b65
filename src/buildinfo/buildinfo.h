// The build's identity: version, source revision and build date, the operating system
// and processor words the agent reports, and the self-update settings fixed at build time.
#pragma once

#include <string>

namespace larkspire::buildinfo {

extern const char* const kVersion;    // "0.3.3"
extern const char* const kCommit;     // seven hex digits, or "unknown" outside git
extern const char* const kBuildDate;  // RFC 3339, UTC, whole seconds
// Where release manifests are published: an https URL whose path ends in "/agent/".
extern const char* const kUpdateBaseURL;
// The minisign public key (base64 line) that signs releases; empty in a build without one.
extern const char* const kUpdatePublicKey;
// Extra trust anchors (a PEM file) for the update server; empty in release builds.
extern const char* const kUpdateCAFile;

#ifdef _WIN32
inline constexpr const char* kOS = "windows";
// Where the commands that change the machine are typed, as the command hints say it.
inline constexpr const char* kAsAdministrator = "(from an administrator prompt)";
inline constexpr const char* kNeedsAdministrator = "(needs an administrator prompt)";
#else
inline constexpr const char* kOS = "linux";
inline constexpr const char* kAsAdministrator = "(as root)";
inline constexpr const char* kNeedsAdministrator = "(needs root)";
#endif
inline constexpr const char* kArch = "amd64";

// "larkspire-agent 0.3.3 (abc1234) built 2026-12-16T07:56:02Z windows/amd64"
std::string String();

}  // namespace larkspire::buildinfo

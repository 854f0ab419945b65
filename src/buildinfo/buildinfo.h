// The build's identity: version, source revision and build date, and the operating
// system and processor words the agent reports.
#pragma once

#include <string>

namespace larkspire::buildinfo {

extern const char* const kVersion;    // "0.3.3"
extern const char* const kCommit;     // seven hex digits, or "unknown" outside git
extern const char* const kBuildDate;  // RFC 3339, UTC, whole seconds

#ifdef _WIN32
inline constexpr const char* kOS = "windows";
#else
inline constexpr const char* kOS = "linux";
#endif
inline constexpr const char* kArch = "amd64";

// "larkspire-agent 0.3.3 (abc1234) built 2026-12-16T07:56:02Z windows/amd64"
std::string String();

}  // namespace larkspire::buildinfo

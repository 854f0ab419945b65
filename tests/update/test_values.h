// Values that several update tests share: where the releases lie, and the executable
// that a test installs before updating it.
#pragma once

namespace larkspire::update {

inline constexpr char kBase[] = "https://updates.example.com/agent/";
inline constexpr char kOld[] = "#!/bin/sh\necho larkspire-agent 1.2.0\n";

}  // namespace larkspire::update

// The end of the agent's log for the local page, read without loading the whole file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace larkspire::localui {

// Bytes read from the end of the log at most.
inline constexpr size_t kLogTailBytes = 262144;

// The last `lines` whole lines among the last kLogTailBytes bytes of the file, oldest
// first. A line cut by the start of that window, or one still being written at the end,
// is left out. A missing or unreadable file gives none.
std::vector<std::string> LogTail(const std::filesystem::path& path, size_t lines);

}  // namespace larkspire::localui

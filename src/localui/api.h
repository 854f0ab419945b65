// The JSON API behind the guard: its routes, the request bodies it decodes with their
// limits (the page enforces the same ones), and the JSON it answers with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localui/agent.h"
#include "protocol/messages.h"

namespace larkspire::localui {

// Bytes of a request body read; a longer body is cut there and fails to decode.
inline constexpr size_t kMaxBody = 65536;
inline constexpr size_t kMaxAlias = 100;  // UTF-16 units, as the page's browser counts
inline constexpr size_t kMaxRemarks = 2000;
inline constexpr size_t kMaxPaperName = 100;
inline constexpr size_t kMaxCustomPapers = 20;
inline constexpr size_t kMaxCustomPaperName = 40;
inline constexpr int kMinPaperMM = 10;
inline constexpr int kMaxPaperMM = 2000;
inline constexpr size_t kLogLines = 200;
inline constexpr size_t kRecentJobs = 100;

// A PATCH body for printer `name`: the update to forward, or the 400 answer's text.
Result<protocol::PrinterUpdate> ParsePrinterUpdate(std::string_view body, const std::string& name);

// A custom-papers body: the papers in tenths of a millimetre, or the 400 answer's text.
Result<std::vector<protocol::CustomPaper>> ParseCustomPapers(std::string_view body);

// mm in tenths of a millimetre (halves away from zero), if within the allowed sides.
bool inRangeTenths(double mm, int& tenths);

// The answers' JSON texts, with the characters special in HTML escaped.
std::string StatusJSON(const Status& status);
std::string PrintersJSON(const std::vector<PrinterView>& printers);
std::string JobsJSON(const std::vector<JobView>& jobs);
std::string TestPageJSON(const TestPageView& outcome);
std::string LinesJSON(const std::vector<std::string>& lines);

}  // namespace larkspire::localui

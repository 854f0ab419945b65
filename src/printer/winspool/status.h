// The state words of printers and spooler jobs from the spooler's status bits.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "printer/backend.h"

namespace larkspire::printer::winspool {

inline constexpr uint32_t kPrinterAttributeWorkOffline = 0x400;
inline constexpr uint32_t kPrinterStatusServerUnknown = 0x800000;

// "online", "offline" or "unknown" and the reasons, from PRINTER_STATUS_* bits and
// PRINTER_ATTRIBUTE_* bits.
std::pair<std::string, std::string> MapPrinterState(uint32_t status, uint32_t attributes);

// The job's state word and message from its JOB_STATUS_* bits; a job no queue holds
// (found false) has completed.
printer::JobStatus MapJobStatus(bool found, uint32_t status);

}  // namespace larkspire::printer::winspool

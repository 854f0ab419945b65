/*
 * Turns spooler status words into state words and reasons by matching them against three bit
 * tables: bits that stop a printer, bits that only warn, and bits that mark trouble with a job.
 * MapPrinterState checks its cases in a fixed order, so the work-offline attribute outranks an
 * unknown server, which outranks any stopping bit. MapJobStatus likewise lets completion outrank
 * deletion, deletion outrank problems or activity, and those outrank a pause.
 */
#include "printer/winspool/status.h"

#include <span>

#include "printer/winspool/api.h"

namespace larkspire::printer::winspool {
namespace {

struct Bit {
  uint32_t bit;
  const char* text;
};

// Any one of these bits makes the printer offline, and every set one is named in the reason.
constexpr Bit kStoppingBits[] = {
    {0x00000001, "paused"},
    {0x00000002, "error"},
    {0x00000004, "pending deletion"},
    {0x00000008, "paper jam"},
    {0x00000010, "paper out"},
    {0x00000080, "offline"},
    {0x00001000, "not available"},
    {0x00040000, "no toner"},
    {0x00100000, "user intervention required"},
    {0x00400000, "door open"},
};
// These only fill the reason of an online printer; they never change its state.
constexpr Bit kWarningBits[] = {{0x00020000, "toner low"}, {0x01000000, "power save"}};

constexpr Bit kJobProblemBits[] = {
    {kJobStatusError, "error"},
    {kJobStatusOffline, "printer offline"},
    {kJobStatusPaperOut, "paper out"},
    {kJobStatusBlockedDevq, "blocked"},
    {kJobStatusUserIntervention, "user intervention required"},
};

// The texts of the set bits, in table order, joined by ", ".
std::string texts(uint32_t status, std::span<const Bit> table) {
  std::string out;
  for (const Bit& b : table) {
    // Example: status 0x00000018 with kStoppingBits gives "paper jam, paper out".
    if (status & b.bit) out += (out.empty() ? "" : ", ") + std::string(b.text);
  }
  return out;
}

bool any(uint32_t status, std::span<const Bit> table) {
  for (const Bit& b : table) {
    if (status & b.bit) return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, std::string> MapPrinterState(uint32_t status, uint32_t attributes) {
  if (attributes & kPrinterAttributeWorkOffline) return {"offline", "use printer offline"};
  if (status & kPrinterStatusServerUnknown) return {"unknown", "server unknown"};
  if (any(status, kStoppingBits)) return {"offline", texts(status, kStoppingBits)};
  return {"online", texts(status, kWarningBits)};
}

printer::JobStatus MapJobStatus(bool found, uint32_t status) {
  // Completion is checked first, so a job that is both printed and deleting is reported completed.
  if (!found || (status & (kJobStatusPrinted | kJobStatusComplete))) return {kJobCompleted, ""};
  if (status & (kJobStatusDeleting | kJobStatusDeleted))
    return {kJobAborted, "deleted from the Windows print queue"};
  // Spooling or printing with no problem bit set gives processing with an empty message.
  if (any(status, kJobProblemBits) || (status & (kJobStatusSpooling | kJobStatusPrinting))) {
    return {kJobProcessing, texts(status, kJobProblemBits)};
  }
  if (status & kJobStatusPaused) return {kJobPending, "paused"};
  return {kJobPending, ""};
}

}  // namespace larkspire::printer::winspool

// The platform's print backend for the agent: CUPS on Linux, the spooler on Windows.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "printer/backend.h"

namespace larkspire::cli {

// Its error ends the agent's start-up.
Result<std::unique_ptr<printer::Backend>> newPrintBackend(const std::string& data_dir);

// Whether a PDF document can be printed at all here: on Windows it needs SumatraPDF
// beside the executable, where the backend looks for it. Looked at again at every call,
// so that a program added later counts.
bool pdfPrintable();

// The platform's backend for listing printers only (diagnose): it changes nothing in the
// data directory, so it is safe beside the running agent.
std::unique_ptr<printer::Backend> newListingBackend();

}  // namespace larkspire::cli

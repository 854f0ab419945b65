#include "main/print_backend.h"

#include "printer/cups/cups_backend.h"

namespace larkspire::cli {

std::unique_ptr<printer::Backend> newPrintBackend() { return std::make_unique<printer::cups::CupsBackend>(); }

}  // namespace larkspire::cli

#include "main/print_backend.h"

#include "printer/cups/cups_backend.h"

namespace larkspire::cli {

Result<std::unique_ptr<printer::Backend>> newPrintBackend(const std::string&) {
  return std::unique_ptr<printer::Backend>(std::make_unique<printer::cups::CupsBackend>());
}

// CUPS takes PDF documents on every queue; its filters convert them for the printer.
bool pdfPrintable() { return true; }

std::unique_ptr<printer::Backend> newListingBackend() {
  return std::make_unique<printer::cups::CupsBackend>();
}

}  // namespace larkspire::cli

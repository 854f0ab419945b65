#include "main/print_backend.h"

#include <filesystem>

#include "base/file.h"
#include "main/process_facts.h"
#include "printer/winspool/backend.h"

namespace larkspire::cli {

Result<std::unique_ptr<printer::Backend>> newPrintBackend(const std::string& data_dir) {
  // SumatraPDF is looked for beside the executable; without its place PDF jobs fail, the
  // rest of the agent runs.
  auto exe = ExecutablePath();
  return printer::winspool::NewBackend(data_dir, exe ? PathString(U8Path(*exe).parent_path()) : "");
}

bool pdfPrintable() {
  auto exe = ExecutablePath();
  if (!exe) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(U8Path(*exe).parent_path() / "SumatraPDF.exe", ec);
}

std::unique_ptr<printer::Backend> newListingBackend() {
  return printer::winspool::NewListingBackend();
}

}  // namespace larkspire::cli

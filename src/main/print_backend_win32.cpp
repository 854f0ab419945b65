#include "main/print_backend.h"

#include "printer/winspool/backend.h"

namespace larkspire::cli {

Result<std::unique_ptr<printer::Backend>> newPrintBackend(const std::string& data_dir) {
  return printer::winspool::NewBackend(data_dir);
}

}  // namespace larkspire::cli

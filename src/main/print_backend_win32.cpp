#include "main/print_backend.h"

#include "log/log.h"

namespace larkspire::cli {

std::unique_ptr<printer::Backend> newPrintBackend() {
  // Until the Windows spooler backend exists, the agent runs there with no printers.
  log::Warn("no print backend on this platform yet, no printers are listed");
  return printer::NewEmptyBackend();
}

}  // namespace larkspire::cli

/*
 * Builds without install checks: prepareInstall always returns an error.
 */
#include "svc/install_prepare.h"

namespace larkspire::svc {

Result<std::string> prepareInstall(const std::string&) {
  return Error::New("install checks are not available in this build");
}

}  // namespace larkspire::svc

#include <iostream>

#include "svc/folder_trust.h"
#include "svc/install_prepare.h"

namespace larkspire::svc {

Result<std::string> prepareInstall(const std::string& data_dir) {
  return prepareInstallOn(*trust::systemTrust(), data_dir, std::cout);
}

}  // namespace larkspire::svc

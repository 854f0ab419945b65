/*
 * Binds the install checks to the system's trust source, with prepareInstall reporting to standard
 * output.
 */
#include <iostream>

#include "svc/folder_trust.h"
#include "svc/install_prepare.h"

namespace larkspire::svc {

Result<std::string> prepareInstall(const std::string& data_dir) {
  return prepareInstallOn(*trust::systemTrust(), data_dir, std::cout);
}

Error checkDataDir(const std::string& data_dir) {
  auto sys = trust::systemTrust();
  auto path = sys->Absolute(data_dir);
  // A path that cannot be made absolute fails, its error wrapped with the folder as given.
  if (!path) return path.error().Wrap(data_dir);
  return adoptable(*sys, *path);
}

}  // namespace larkspire::svc

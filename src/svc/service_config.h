// The service's registration data: what the service manager knows the agent by and how it
// starts it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspire::svc {

struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Arguments;
  std::vector<std::string> Dependencies;
  std::vector<std::pair<std::string, std::string>> Options;  // key, value
  std::string Executable;                                    // empty: the running executable
};

// The registration for an operating-system word ("windows", or "linux" for the systemd
// unit). Neither depends hard on the print spooler's service.
ServiceConfig ConfigFor(std::string_view os);

}  // namespace larkspire::svc

// The facts about this computer that the hello and the registration carry: the OS
// version, the host name and the protected hardware id. Gathered once, the first time
// they are needed; the version call gets 5 seconds on the injected clock and never holds
// up a stopping agent.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/osinfo.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task_group.h"

namespace larkspire::app {

struct SystemFacts {
  std::string os_version;  // at most 100 UTF-16 units; empty when unknown
  std::string host;        // at most 255 units; "unknown" when it cannot be read
  std::optional<std::string> hardware_id;
};

// Where the facts come from; the defaults ask this computer.
struct SystemProbe {
  std::function<Result<std::string>()> os_version = osVersion;
  std::function<Result<std::string>()> host_name = hostName;
  std::function<Result<std::string>()> machine_key = machineKey;
};

class System {
 public:
  explicit System(const Clock* clock = &Clock::Real(), SystemProbe probe = {});
  // Joins a version call that outlived its 5 seconds.
  ~System() = default;
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The facts, gathered by the first call. A call whose ctx ends while the version is
  // being read returns at once, without the version.
  const SystemFacts& Get(const Context& ctx);

 private:
  std::string version(const Context& ctx);

  const Clock* const clock_;
  const SystemProbe probe_;
  Once once_;
  SystemFacts facts_;  // written once, under once_
  TaskGroup calls_;    // the version call; declared last so it is joined first
};

}  // namespace larkspire::app

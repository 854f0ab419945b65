// The jobs of this user on one CUPS printer, each with its name. CUPS lists a finished
// job it has put aside from a summary without the name; those names are asked for
// again in the form that makes CUPS read such jobs back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace larkspire::printer::cups {

struct ListedJob {
  int ID = 0;
  int State = 0;
  int Documents = 0;
  std::optional<std::string> Name;  // none while CUPS lists the job without it
};

// Oldest first, finished jobs included for as long as CUPS keeps them.
Result<std::vector<ListedJob>> listJobs(const Context& ctx, const std::string& printer);

}  // namespace larkspire::printer::cups

// The queues of the local CUPS server as one CUPS-Get-Printers request lists them: no
// network discovery (DNS-SD, Avahi, D-Bus) and no per-queue requests, so that a poll
// stays cheap however many queues there are.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace larkspire::printer::cups {

struct Queue {
  std::string Name;
  std::string Info;          // printer-info
  std::string MakeAndModel;  // printer-make-and-model
  int State = 0;             // printer-state
  std::vector<std::string> Reasons;
  bool Accepting = true;
  bool IsDefault = false;  // the user's default (LPDEST, PRINTER) or the server's
  // printer-config-change-time: moves when the queue's configuration (and so possibly
  // its capabilities) changes.
  int ConfigChanged = 0;
};

// Every printer and class of the server, in the server's order.
Result<std::vector<Queue>> readQueues();

}  // namespace larkspire::printer::cups

// What the local page's API needs of the running agent (the agent core provides it), and
// the records the API answers with: the agent's status and one printer as the page shows
// it. The API keeps no state of its own; every answer is built from these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/messages.h"

namespace larkspire::localui {

struct Status {
  bool SignedIn = false;
  bool Connected = false;  // signed in and the socket reports a live connection
  std::string ComputerID;
  std::string Organization;
  std::string Version;
  std::string UserCode;         // while a sign-in waits for approval
  std::string VerificationURI;  // where that code is entered
  std::string Error;            // the last failed sign-in
  std::vector<std::string> Notices;
};

// One print job as the page's recent jobs show it, from the ledger.
struct JobView {
  std::string JobID;
  std::string Printer;
  int64_t Copies = 0;  // 0 when the ledger does not know
  std::string State;
  std::string Message;
  std::string UpdatedAt;  // RFC 3339, UTC; empty when the row lacks it
  std::string Title;      // the service's title for the job; empty when it sent none
};

// The outcome of a printer's last test page.
struct TestPageView {
  std::string State;    // "printing", "sent" or "error"
  std::string Message;  // the error's text
};

struct PrinterView {
  std::string OSName;
  std::string State;
  // The printer's paper names, sorted, then its custom papers' names not among them.
  std::vector<std::string> Papers;
  // The service's setting, or one holding only the printer's name.
  protocol::PrinterSetting Setting;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual localui::Status Status() = 0;
  virtual Error StartSignIn() = 0;
  virtual Error SignOut() = 0;
  virtual std::vector<PrinterView> Printers() = 0;
  // Queues the change for the service; fails when not connected.
  virtual Error UpdatePrinter(const protocol::PrinterUpdate& update) = 0;
  // Sends a test page to a printer the agent knows, off the serving thread: fails with
  // ErrTestPageBusy while its last one is still being sent, with errors::NotFound for
  // a printer it does not know.
  virtual Error StartTestPage(const std::string& printer) = 0;
  // The outcome of the printer's last test page; none before the first.
  virtual std::optional<TestPageView> TestPage(const std::string& printer) = 0;
  // The `n` most recently updated jobs in the ledger, newest first.
  virtual std::vector<JobView> RecentJobs(size_t n) = 0;
  // The last `lines` lines of the current log file, oldest first.
  virtual std::vector<std::string> LogTail(size_t lines) = 0;
};

// StartTestPage's refusal while the printer's last test page is still being sent.
const Error& ErrTestPageBusy();

// Fixed advice for this platform that the page shows under the status.
std::vector<std::string> PlatformNotices();

}  // namespace larkspire::localui

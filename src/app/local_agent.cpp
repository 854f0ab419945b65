/*
 * Answers the local page from the App: status, test pages, recent jobs and the log tail. Status
 * combines stored credentials, the connection and the sign-in state, and reports Connected only
 * while signed in. Test pages are started through testPages_ with the run context, and their
 * outcomes are read back per printer.
 */
#include "app/local_agent.h"

#include "base/text.h"
#include "base/timefmt.h"
#include "config/datadir.h"
#include "localui/log_tail.h"

namespace larkspire::app {

localui::Status LocalAgent::Status() {
  const auto creds = app_->Store->Credentials();
  localui::Status st;
  st.SignedIn = creds.has_value();
  st.Connected = st.SignedIn && app_->Connected();
  st.Version = app_->Version;
  st.Notices = localui::PlatformNotices();
  if (creds) {
    st.ComputerID = creds->ComputerID;
    st.Organization = creds->OrganizationName;
  }
  const App::SignInState signin = app_->signInState();
  st.Error = signin.error;
  if (signin.pending) {
    st.UserCode = signin.pending->UserCode;
    st.VerificationURI = signin.pending->VerificationURI;
  }
  return st;
}

// The printer must appear in App::Printers, or a not-found error is returned; the runner's busy
// error is turned into the local page's own busy error, and other errors pass through unchanged.
Error LocalAgent::StartTestPage(const std::string& printer) {
  // Only the printers listed, so that the outcomes kept stay as few as the printers.
  bool known = false;
  for (const PrinterView& p : app_->Printers()) known = known || p.OSName == printer;
  if (!known) return errors::NotFound().WrapAs(Str("printer ", Quote(printer), " not found"));
  Error err = testPages_->Start(app_->RunContext(), printer);
  if (err.Is(jobs::ErrTestPageBusy())) return localui::ErrTestPageBusy();
  return err;
}

// No view when testPages_ has no outcome for that printer.
std::optional<localui::TestPageView> LocalAgent::TestPage(const std::string& printer) {
  auto outcome = testPages_->Outcome(printer);
  if (!outcome) return std::nullopt;
  return localui::TestPageView{outcome->State, outcome->Message};
}

// An unset UpdatedAt, the default time point, becomes an empty string rather than being formatted
// as a date.
std::vector<localui::JobView> LocalAgent::RecentJobs(size_t n) {
  std::vector<localui::JobView> out;
  for (const store::JobEntry& entry : app_->Store->Newest(n)) {
    out.push_back({.JobID = entry.JobID,
                   .Printer = entry.PrinterOSName,
                   .Copies = entry.Copies,
                   .State = entry.State,
                   .Message = entry.Message,
                   .UpdatedAt = entry.UpdatedAt == SystemTime{} ? std::string()
                                                                : FormatRFC3339UTC(entry.UpdatedAt),
                   .Title = entry.Title});
  }
  return out;
}

// The log file's path is derived from the configured data directory.
std::vector<std::string> LocalAgent::LogTail(size_t lines) {
  return localui::LogTail(config::DataLayout(app_->Cfg.DataDir).LogFile(), lines);
}

}  // namespace larkspire::app

#include "app/local_agent.h"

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

std::vector<std::string> LocalAgent::LogTail(size_t lines) {
  return localui::LogTail(config::DataLayout(app_->Cfg.DataDir).LogFile(), lines);
}

}  // namespace larkspire::app

// The agent core as the local page's API sees it: status from the ledger and the sign-in
// state, the printers and their settings, sign-in and sign-out, printer changes sent to
// the service, and the tail of the main log.
#pragma once

#include "app/app.h"
#include "localui/agent.h"

namespace larkspire::app {

class LocalAgent : public localui::Agent {
 public:
  // `app` must outlive it.
  explicit LocalAgent(App* app) : app_(app) {}

  localui::Status Status() override;
  Error StartSignIn() override { return app_->StartSignIn(); }
  Error SignOut() override { return app_->SignOut(); }
  std::vector<PrinterView> Printers() override { return app_->Printers(); }
  Error UpdatePrinter(const protocol::PrinterUpdate& update) override {
    return app_->UpdatePrinter(update);
  }
  std::vector<localui::JobView> RecentJobs(size_t n) override;
  std::vector<std::string> LogTail(size_t lines) override;

 private:
  App* const app_;
};

}  // namespace larkspire::app

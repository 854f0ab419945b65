// The agent core as the local page's API sees it: status from the ledger and the sign-in
// state, the printers and their settings, sign-in and sign-out, printer changes sent to
// the service, test pages, and the tail of the main log.
#pragma once

#include "app/app.h"
#include "jobs/test_page.h"
#include "localui/agent.h"

namespace larkspire::app {

class LocalAgent : public localui::Agent {
 public:
  // Both must outlive it.
  LocalAgent(App* app, jobs::TestPages* test_pages) : app_(app), testPages_(test_pages) {}

  localui::Status Status() override;
  Error StartSignIn() override { return app_->StartSignIn(); }
  Error SignOut() override { return app_->SignOut(); }
  std::vector<PrinterView> Printers() override { return app_->Printers(); }
  Error UpdatePrinter(const protocol::PrinterUpdate& update) override {
    return app_->UpdatePrinter(update);
  }
  Error StartTestPage(const std::string& printer) override;
  std::optional<localui::TestPageView> TestPage(const std::string& printer) override;
  std::vector<localui::JobView> RecentJobs(size_t n) override;
  std::vector<std::string> LogTail(size_t lines) override;

 private:
  App* const app_;
  jobs::TestPages* const testPages_;
};

}  // namespace larkspire::app

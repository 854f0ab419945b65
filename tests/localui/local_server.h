// A real local UI server on a free loopback port for one test, over an agent double, with
// its open codes on a fake clock; and a client that sends what a browser (or an attacker)
// would.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/task_group.h"
#include "localui/server.h"
#include "test_support/temp_dir.h"

namespace larkspire::localui {

class FakeAgent : public Agent {
 public:
  localui::Status Status() override { return status; }
  Error StartSignIn() override { return signin_err; }
  Error SignOut() override { return signout_err; }
  std::vector<PrinterView> Printers() override { return printers; }
  Error UpdatePrinter(const protocol::PrinterUpdate& update) override {
    std::lock_guard lock(mu);
    updates.push_back(update);
    return update_err;
  }
  Error StartTestPage(const std::string& printer) override {
    std::lock_guard lock(mu);
    test_pages.push_back(printer);
    return test_page_err;
  }
  std::optional<TestPageView> TestPage(const std::string&) override { return test_page; }
  std::vector<JobView> RecentJobs(size_t n) override {
    asked_jobs = n;
    return jobs;
  }
  std::vector<std::string> LogTail(size_t lines) override {
    asked_lines = lines;
    return log;
  }
  std::vector<std::string> TestPagesStarted() {
    std::lock_guard lock(mu);
    return test_pages;
  }
  std::vector<protocol::PrinterUpdate> Updates() {
    std::lock_guard lock(mu);
    return updates;
  }

  localui::Status status;
  Error signin_err, signout_err, update_err, test_page_err;
  std::optional<TestPageView> test_page;
  std::vector<PrinterView> printers;
  std::vector<JobView> jobs;
  std::vector<std::string> log;
  size_t asked_jobs = 0;
  size_t asked_lines = 0;

 private:
  std::mutex mu;  // guards updates and test_pages
  std::vector<protocol::PrinterUpdate> updates;
  std::vector<std::string> test_pages;
};

class LocalServer {
 public:
  // Without sessions nothing opens the API.
  explicit LocalServer(bool with_sessions = true)
      : keys(sessions_.Start()),
        codes_(
            {.path = dir_.path() / "ui-token", .ttl = std::chrono::seconds(60), .clock = &clock}),
        listener_(std::move(Listener::Listen(0).value())),
        server_({.agent = &agent,
                 .port = listener_->Port(),
                 .sessions = with_sessions ? &sessions_ : nullptr,
                 .codes = &codes_}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    tasks_.Go([this, ctx = ctx] { serve_err_ = ServeWithCodes(ctx, server_, *listener_, codes_); });
    // Serving has begun once the first code is in the file.
    while (!std::filesystem::exists(codes_.Path()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() { Stop(); }

  void Stop() {
    cancel_();
    tasks_.Wait();
  }

  int port() const { return listener_->Port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host(); }
  OpenCodes& codes() { return codes_; }
  const std::filesystem::path& codeFile() const { return codes_.Path(); }
  std::string code() const { return *ReadFile(codes_.Path()); }
  Error serveErr() const { return serve_err_; }
  // The cookie and page key of a live session.
  std::string cookie() const { return "ls_ui=" + keys.cookie; }
  httplib::Headers auth() const { return {{"Cookie", cookie()}, {kSessionHeader, keys.page}}; }
  // Another live session's keys.
  Sessions::Keys otherKeys() { return sessions_.Start(); }

  // A client with nothing set but the Host the library adds.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
  }

  FakeClock clock;
  FakeAgent agent;

 private:
  Sessions sessions_;

 public:
  const Sessions::Keys keys;

 private:
  TempDir dir_;
  OpenCodes codes_;
  std::unique_ptr<Listener> listener_;
  Server server_;
  CancelFunc cancel_;
  Error serve_err_;
  TaskGroup tasks_;
};

}  // namespace larkspire::localui

// The test page: a small built-in document sent to one printer through the print backend
// as a job with no options would be (the printer's custom papers, no hold), without the
// ledger or the service; each one is one line in the log. One page at a time per printer,
// each on a task of its own, so that a repeated press cannot queue a flood of them; the
// outcome of each printer's last page is kept for the local page to show.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "jobs/runner.h"
#include "printer/backend.h"

namespace larkspire::jobs {

// The one-page PDF made at build time (cmake/test_page.cmake).
std::string_view TestPagePDF();
// What a printer that takes raw data only gets instead: one line, then a form feed so
// that a line printer ejects the page.
inline constexpr std::string_view kTestPageText = "Larkspire Agent test page\r\n\f";
// The name of its spooler job.
inline constexpr char kTestPageJobName[] = "Larkspire test page";

// The outcome words of a printer's last test page.
inline constexpr char kTestPagePrinting[] = "printing";
inline constexpr char kTestPageSent[] = "sent";
inline constexpr char kTestPageError[] = "error";

// Start's answer while that printer's last test page is still being sent.
const Error& ErrTestPageBusy();

struct TestPageOptions {
  printer::Backend* backend = nullptr;
  std::filesystem::path tmp_dir;  // holds each page's file while it is sent; must exist
  PaperSource papers;             // may be empty
  // True for a printer that gets the text line rather than the PDF; empty: none does.
  std::function<bool(const std::string& printer)> raw_only;
};

struct TestPageOutcome {
  std::string State;    // kTestPagePrinting, kTestPageSent or kTestPageError
  std::string Message;  // the error's text
  bool operator==(const TestPageOutcome&) const = default;
};

class TestPages {
 public:
  explicit TestPages(TestPageOptions options);
  // Joins the pages still being sent; end their context first.
  ~TestPages();
  TestPages(const TestPages&) = delete;
  TestPages& operator=(const TestPages&) = delete;

  // Sends a test page to the printer on a task of its own, ended by ctx; ErrTestPageBusy
  // while the printer's previous one is still being sent.
  Error Start(const Context& ctx, const std::string& printer);
  // The outcome of the printer's last test page; none before the first.
  std::optional<TestPageOutcome> Outcome(const std::string& printer) const;
  // Blocks until every page started has been sent or has failed.
  void Wait();

  // Sends the page now, on the calling thread; the spooler job's id.
  Result<int64_t> Print(const Context& ctx, const std::string& printer);

 private:
  printer::Backend* const backend_;
  const std::filesystem::path tmp_dir_;
  const PaperSource papers_;
  const std::function<bool(const std::string&)> rawOnly_;

  mutable std::mutex mu_;  // guards outcomes_; never held across a backend call
  std::map<std::string, TestPageOutcome, std::less<>> outcomes_;
  TaskGroup tasks_;
};

}  // namespace larkspire::jobs

/*
 * Sends one printer's test page outside the ledger. Start marks the printer "printing" under the
 * lock, refusing a second page while that mark stands, then runs Print on a task of the group and
 * stores the outcome, "sent" or "error" with its message, when the task ends. Print writes the
 * PDF, or for a raw-only printer the text line, into a newly created file with a random name,
 * hands the file to the backend, removes it whatever the backend answered, and logs one line.
 * Outcome reads the stored state; Wait and the destructor join the tasks.
 */
#include "jobs/test_page.h"

#include "base/file.h"
#include "base/random.h"
#include "fetch/new_file.h"
#include "log/log.h"

namespace larkspire::jobs {

namespace {

// Writes the document into a new file of its own, so that nothing another account put in
// the folder is ever sent in its place.
Result<std::filesystem::path> writeDocument(const std::filesystem::path& dir, bool pdf) {
  if (dir.empty()) return Error::New("temp dir not configured");
  const std::filesystem::path path =
      dir / U8Path("testpage-" + HexToken(8) + (pdf ? ".pdf" : ".txt"));
  auto file = fetch::NewFile::Create(path);
  if (!file) return file.error().Wrap("write test page");
  Error err = file->Write(pdf ? TestPagePDF() : kTestPageText);
  // Close's error is kept only when Write succeeded, so the first failure is the one reported.
  if (Error closed = file->Close(); !err) err = closed;
  if (err) {
    std::error_code ec;
    // A partly written file is removed before the error is returned, and a failed removal is
    // ignored.
    std::filesystem::remove(path, ec);
    return err.Wrap("write test page");
  }
  return path;
}

}  // namespace

const Error& ErrTestPageBusy() {
  static const Error e = Error::Sentinel("the printer's last test page is still being sent");
  return e;
}

TestPages::TestPages(TestPageOptions options)
    : backend_(options.backend),
      tmp_dir_(std::move(options.tmp_dir)),
      papers_(std::move(options.papers)),
      rawOnly_(std::move(options.raw_only)) {}

TestPages::~TestPages() { Wait(); }

void TestPages::Wait() { tasks_.Wait(); }

Error TestPages::Start(const Context& ctx, const std::string& printer) {
  {
    std::lock_guard lock(mu_);
    auto it = outcomes_.find(printer);
    if (it != outcomes_.end() && it->second.State == kTestPagePrinting) return ErrTestPageBusy();
    // The mark is set before the task starts, so a Start from any thread sees the printer busy
    // until the task writes its outcome.
    outcomes_[printer] = {kTestPagePrinting, ""};
  }
  // ctx and printer are captured by value because the task outlives this call.
  tasks_.Go([this, ctx, printer] {
    auto sent = Print(ctx, printer);
    TestPageOutcome outcome{kTestPageSent, ""};
    if (!sent) outcome = {kTestPageError, sent.error().message()};
    std::lock_guard lock(mu_);
    outcomes_[printer] = std::move(outcome);
  });
  return {};
}

std::optional<TestPageOutcome> TestPages::Outcome(const std::string& printer) const {
  std::lock_guard lock(mu_);
  auto it = outcomes_.find(printer);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

Result<int64_t> TestPages::Print(const Context& ctx, const std::string& printer) {
  // Only a printer the raw_only function names gets the text line; with no function, every printer
  // gets the PDF.
  const bool pdf = !(rawOnly_ && rawOnly_(printer));
  printer::PrintRequest request{.Printer = printer, .JobName = kTestPageJobName};
  if (papers_) request.CustomPapers = papers_(printer);
  // Every path below overwrites this value before it is used.
  Result<int64_t> id = Error::New("not sent");
  if (auto path = writeDocument(tmp_dir_, pdf); !path) {
    id = path.error();
  } else {
    const std::string file = PathString(*path);
    id = pdf ? backend_->PrintPDF(ctx, request, file) : backend_->PrintRaw(ctx, request, file);
    std::error_code ec;
    // The file is removed after the backend call returns, whether or not the call succeeded.
    std::filesystem::remove(*path, ec);
    if (ec) log::Warn("test page file not removed", {{"err", FileError(file, ec)}});
  }
  if (id) {
    log::Info("test page", {{"printer", printer}, {"outcome", kTestPageSent}, {"os_job", *id}});
  } else {
    log::Warn("test page",
              {{"printer", printer}, {"outcome", kTestPageError}, {"err", id.error()}});
  }
  return id;
}

}  // namespace larkspire::jobs

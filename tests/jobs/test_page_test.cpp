/*
 * Tests how TestPages prints a test page through a fake spooler. GatedBackend can hold PrintPDF,
 * so a test can watch a page while it is in flight. The fixture builds TestPages over that
 * backend, a temp dir and two per-printer callbacks, one for papers and one for raw-only, and
 * keeps log records in memory so the one line per page can be checked. The tests cover the shape
 * of the sent request, how a backend error becomes the outcome, the one-page-per-printer rule,
 * cancellation through the context, and whether the generated PDF's offsets are exact.
 */
#include "jobs/test_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "base/sync.h"
#include "log/log.h"
#include "test_support/fake_backend.h"
#include "test_support/temp_dir.h"

namespace larkspire::jobs {
namespace {

using json = nlohmann::json;

// A spooler that takes a PDF only once the gate opens, to hold a page in flight.
class GatedBackend : public printer::FakeBackend {
 public:
  // Fires entered before it blocks, so a test can wait until a page has reached the spooler. If
  // the context ends before the gate opens, it returns the context's error and never submits,
  // which is how EndsWithItsContext gets an error outcome.
  Result<int64_t> PrintPDF(const Context& ctx, const printer::PrintRequest& req,
                           const std::string& path) override {
    entered.Fire();
    if (!gate.Wait(ctx)) return ctx.Err();
    return FakeBackend::PrintPDF(ctx, req, path);
  }
  // The gate starts closed, so tests that need no page in flight fire it before printing.
  Signal entered, gate;
};

class TestPageTest : public ::testing::Test {
 protected:
  // Replaces pages_ on each call, so a loop can build a fresh TestPages with another raw_only; an
  // earlier returned reference dangles after the next Make. The papers callback gives each printer
  // one paper named after it, so "Office" gives "Label Office", which the first test finds in the
  // request.
  TestPages& Make(bool raw_only = false) {
    pages_ = std::make_unique<TestPages>(TestPageOptions{
        .backend = &backend_,
        .tmp_dir = dir_.path(),
        .papers =
            [](const std::string& p) {
              return std::vector<protocol::CustomPaper>{{.Name = "Label " + p, .Width = 500}};
            },
        .raw_only = [raw_only](const std::string&) { return raw_only; }});
    return *pages_;
  }
  // Keeps only records whose msg is "test page", so other log output cannot change the counts the
  // tests check.
  std::vector<json> Logged() {
    std::vector<json> out;
    for (const std::string& line : logs_->Lines()) {
      json record = json::parse(line);
      if (record["msg"] == "test page") out.push_back(record);
    }
    return out;
  }
  // Every test that ends a page checks this, because the file written for the spooler must be
  // removed whatever the outcome.
  bool TempEmpty() const { return std::filesystem::is_empty(dir_.path()); }

  TempDir dir_;
  GatedBackend backend_;
  std::unique_ptr<TestPages> pages_;
  // Declared before scoped_ because members are built in declaration order, and the logger needs
  // the sink to exist.
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  log::ScopedDefault scoped_{std::make_shared<log::Logger>(logs_, log::Level::kDebug)};
};

// The same request a job with no options makes, unheld (no ledger row would release it),
// with the document for the printer's kind, its file gone afterwards, and one log line.
TEST_F(TestPageTest, SendsTheDocumentForThePrintersKind) {
  // One case per kind of printer: a printer that is not raw-only gets the PDF as "pdf", and a
  // raw-only one gets the plain text as "raw".
  const struct {
    bool raw_only;
    std::string kind;
    std::string data;
  } cases[] = {{false, "pdf", std::string(TestPagePDF())},
               {true, "raw", std::string(kTestPageText)}};
  // The fake is told the next job ID before each print, so Print must return exactly 41 and then
  // 42.
  int64_t next_id = 41;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Opening the gate first lets the print pass straight through, so Print returns with the job
    // already submitted.
    backend_.gate.Fire();
    backend_.SetNextJobID(next_id);
    auto id = Make(c.raw_only).Print(Context::Background(), "Office");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, next_id++);
    // Each pass adds one submission, so back() is the one from this pass.
    const printer::FakeBackend::Submission sent = backend_.Submissions().back();
    EXPECT_EQ(sent.Kind, c.kind);
    EXPECT_EQ(sent.Data, c.data);
    EXPECT_EQ(sent.Request.Printer, "Office");
    EXPECT_EQ(sent.Request.JobName, kTestPageJobName);
    // Options equal to a default-constructed JobOptions are what a job with no options sends.
    EXPECT_EQ(sent.Request.Options, protocol::JobOptions{});
    ASSERT_EQ(sent.Request.CustomPapers.size(), 1u);
    EXPECT_EQ(sent.Request.CustomPapers[0].Name, "Label Office");
    EXPECT_FALSE(sent.Request.Hold);
    EXPECT_TRUE(TempEmpty());
  }
  const auto lines = Logged();
  // Two prints give two log lines; the first one, the PDF print, is checked for printer and
  // outcome.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["printer"], "Office");
  EXPECT_EQ(lines[0]["outcome"], "sent");
  // The raw text ends in a form feed, so a text printer ejects the page.
  EXPECT_TRUE(std::string(kTestPageText).ends_with("\f"));
}

TEST_F(TestPageTest, BackendErrorIsTheOutcome) {
  backend_.gate.Fire();
  // The next PrintPDF fails with this error, and its message becomes the outcome message word for
  // word.
  backend_.FailNext(printer::FakeBackend::Op::kPrintPDF,
                    Error::New("printer \"Office\" not found"));
  TestPages& pages = Make();
  // Start returns no error because the page did start; the backend failure shows up only later,
  // through Outcome.
  ASSERT_FALSE(pages.Start(Context::Background(), "Office"));
  // Waits until every started page has finished, so the outcome read next is final.
  pages.Wait();
  EXPECT_EQ(pages.Outcome("Office"),
            (TestPageOutcome{kTestPageError, "printer \"Office\" not found"}));
  // A printer that never had a page has no outcome at all, not an empty one.
  EXPECT_FALSE(pages.Outcome("Other"));
  const auto lines = Logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "error");
  EXPECT_EQ(lines[0]["err"], "printer \"Office\" not found");
  EXPECT_TRUE(TempEmpty());
}

TEST_F(TestPageTest, OnePageAtATimePerPrinter) {
  TestPages& pages = Make();
  ASSERT_FALSE(pages.Start(Context::Background(), "Office"));
  // Once entered fires, the page is blocked inside the gated PrintPDF, so it is still in flight.
  ASSERT_TRUE(backend_.entered.Wait(Context::Background()));
  EXPECT_EQ(pages.Outcome("Office"), (TestPageOutcome{kTestPagePrinting, ""}));
  // A second Start for the same printer while its page is in flight is refused with
  // ErrTestPageBusy.
  EXPECT_TRUE(pages.Start(Context::Background(), "Office").Is(ErrTestPageBusy()));
  // Another printer is not held up by it.
  ASSERT_FALSE(pages.Start(Context::Background(), "Hall"));

  backend_.gate.Fire();
  pages.Wait();
  EXPECT_EQ(pages.Outcome("Office"), (TestPageOutcome{kTestPageSent, ""}));
  // One submission each for Office and Hall, so the refused Start sent nothing.
  EXPECT_EQ(backend_.Submissions().size(), 2u);
  // Once it has gone, the next press sends another.
  ASSERT_FALSE(pages.Start(Context::Background(), "Office"));
  pages.Wait();
  EXPECT_EQ(backend_.Submissions().size(), 3u);
}

// A page in flight ends with the agent's run: the wait for the spooler is cut short.
TEST_F(TestPageTest, EndsWithItsContext) {
  TestPages& pages = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_FALSE(pages.Start(ctx, "Office"));
  ASSERT_TRUE(backend_.entered.Wait(Context::Background()));
  // Cancelling while the page waits at the closed gate makes gate.Wait fail, and PrintPDF returns
  // ctx.Err().
  cancel();
  pages.Wait();
  // Only the state is checked, not the message that goes with the error.
  EXPECT_EQ(pages.Outcome("Office")->State, kTestPageError);
  EXPECT_TRUE(TempEmpty());
}

// Strict readers refuse a PDF whose cross-reference table is off by a byte.
TEST(TestPagePDF, CrossReferenceTablePointsAtEachObject) {
  const std::string pdf(TestPagePDF());
  ASSERT_TRUE(pdf.starts_with("%PDF-1."));
  ASSERT_TRUE(pdf.ends_with("%%EOF\n"));
  EXPECT_NE(pdf.find("(Larkspire Agent test page) Tj"), std::string::npos);

  // rfind takes the last startxref; the number after its 10-byte keyword line is the byte offset
  // of the xref keyword.
  const size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  // stoul reads the digits and stops at the newline after them.
  const size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  std::smatch m;
  const std::string table = pdf.substr(xref);
  // The subsection header "0 N" means N entries, starting from free object 0.
  ASSERT_TRUE(std::regex_search(table, m, std::regex("^xref\n0 (\\d+)\n")));
  const int count = std::stoi(m[1]);
  ASSERT_GE(count, 2);
  // at starts on entry 0, just past the header line; each entry is exactly 20 bytes.
  size_t at = xref + m.length(0);
  // Entry 0 is the head of the free list, with generation 65535 and flag f.
  EXPECT_EQ(pdf.substr(at, 20), "0000000000 65535 f \n");
  for (int object = 1; object < count; ++object) {
    at += 20;
    const std::string entry = pdf.substr(at, 20);
    // Each entry in use has a 10-digit offset, generation 00000 and flag n, with its line end
    // included in the 20 bytes.
    ASSERT_TRUE(std::regex_match(entry, std::regex("\\d{10} 00000 n \n"))) << entry;
    const std::string head = std::to_string(object) + " 0 obj\n";
    // Entry k must point at "k 0 obj\n", so entry 1 points at "1 0 obj\n", and so on.
    EXPECT_EQ(pdf.compare(std::stoul(entry.substr(0, 10)), head.size(), head), 0) << object;
  }
  // The trailer must start right after the last entry, so the table has neither extra nor missing
  // rows.
  EXPECT_EQ(pdf.compare(at + 20, 8, "trailer\n"), 0);

  // The content stream's declared length is its length.
  std::smatch len;
  ASSERT_TRUE(std::regex_search(pdf, len, std::regex("/Length (\\d+) >>\nstream\n")));
  // body is the offset of the first stream byte, and "\nendstream" must come exactly Length bytes
  // later.
  const size_t body = len.position(0) + len.length(0);
  EXPECT_EQ(pdf.compare(body + std::stoul(len[1]), 10, "\nendstream"), 0);
}

}  // namespace
}  // namespace larkspire::jobs

// The real spooler (under Wine in scripts/test, whose spooler shows the queues of the
// private CUPS it starts before the first Wine process: "Raw", a raw queue whose printer
// keeps each document as a file, and "IPP", an IPP Everywhere queue and the default).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "printer/backend.h"
#include "printer/winspool/backend.h"
#include "printer/winspool/devcaps.h"
#include "printer/winspool/sys_api.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace larkspire::printer::winspool {
namespace {

namespace fs = std::filesystem;

class SystemSpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* spool = std::getenv("LARKSPIRE_CUPS_RAW_SPOOL");
    if (!spool || !*spool)
      GTEST_SKIP() << "no private CUPS behind the spooler (scripts/test starts one)";
    // A Unix path of the Wine host is on drive Z:.
    raw_spool_ = fs::path(spool[0] == '/' ? std::string("Z:") + spool : std::string(spool));
  }

  rawPrinter printer(const std::string& name) {
    auto printers = api_.enumPrinters();
    EXPECT_TRUE(printers.ok()) << printers.error().message();
    for (const rawPrinter& p : printers ? *printers : std::vector<rawPrinter>{}) {
      if (p.Name == name) return p;
    }
    ADD_FAILURE() << "no printer " << name;
    return {};
  }

  // Whether a document of the raw queue's printer holds exactly these bytes.
  bool inRawSpool(const std::string& data) const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(raw_spool_, ec)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (got == data) return true;
    }
    return false;
  }

  fs::path raw_spool_;
  std::unique_ptr<spooler> calls_ = SystemSpooler();
  sysAPI api_{*calls_};
};

TEST_F(SystemSpoolerTest, ListsTheCupsQueuesWithTheDefault) {
  const rawPrinter ipp = printer("IPP");
  EXPECT_FALSE(ipp.Driver.empty());
  EXPECT_FALSE(ipp.DevMode.empty());
  EXPECT_EQ(printer("Raw").Name, "Raw");
  auto default_name = api_.defaultPrinter();
  ASSERT_TRUE(default_name.ok()) << default_name.error().message();
  EXPECT_EQ(*default_name, "IPP");

  Backend backend({.API = std::make_shared<sysAPI>(*calls_)});
  auto listed = backend.List(Context::Background());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  int seen = 0;
  for (const Printer& p : *listed) {
    if (p.OSName != "IPP" && p.OSName != "Raw") continue;
    seen++;
    EXPECT_EQ(p.IsDefault, p.OSName == "IPP");
    EXPECT_EQ(p.State, "online") << p.OSName << ": " << p.StateDetail;
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(SystemSpoolerTest, DriverCapabilitiesAndDefaultDevMode) {
  const rawPrinter ipp = printer("IPP");
  const RawCaps raw = api_.rawCaps(ipp.Name, ipp.Port, ipp.DevMode);
  EXPECT_GT(raw.PaperNamesN, 0);
  EXPECT_EQ(raw.PaperNamesN, raw.PaperSizesN);
  EXPECT_TRUE(ParseDevMode(raw.DevMode).Readable);
  const protocol::Capabilities caps = BuildCapabilities(raw);
  std::string papers;
  for (const auto& [name, size] : caps.Papers) papers += name + "; ";
  EXPECT_TRUE(caps.Papers.contains("A4") || caps.Papers.contains("Letter")) << papers;
  EXPECT_FALSE(caps.Nup.empty());
  EXPECT_GE(caps.Copies, 1);
}

TEST_F(SystemSpoolerTest, RawDocumentArrivesByteForByte) {
  std::string data = "larkspire raw test " + HexToken(8) + "\n";
  for (int b = 0; b < 256; b++) data += static_cast<char>(b);
  data += std::string(200000, 'x');  // more than one write's worth for some spoolers
  // From a file, as the backend sends documents.
  TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "doc", data));
  auto file = FileReader::Open(dir.path() / "doc");
  ASSERT_TRUE(file) << file.error().message();
  auto job = api_.writeRaw("Raw", "larkspire wine test",
                           [&](char* buf, size_t size) { return file->Read(buf, size); });
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_GT(*job, 0u);
  EXPECT_TRUE(
      larkspire::testing::Eventually([&] { return inRawSpool(data); }, std::chrono::seconds(30)))
      << "the document did not reach " << raw_spool_.string();
}

// The records are read from a buffer laid out as the spooler lays it out: a DEVMODE whose
// driver part would run past the answer is left out rather than read beyond it.
TEST(SystemSpoolerRecords, DevModeIsReadOnlyInsideTheAnswer) {
  auto calls = SystemSpooler();
  constexpr size_t kDevModeAt = sizeof(PRINTER_INFO_2W);
  SpoolBuffer buf(kDevModeAt + sizeof(DEVMODEW) + 8);
  auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buf.data());
  auto* dm = reinterpret_cast<DEVMODEW*>(buf.data() + kDevModeAt);
  info->pDevMode = dm;
  dm->dmSize = sizeof(DEVMODEW);
  dm->dmFields = 0x1000;

  dm->dmDriverExtra = 8;
  auto printers = calls->PrintersIn(buf, 1);
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].DevMode.size(), sizeof(DEVMODEW) + 8);
  EXPECT_TRUE(ParseDevMode(printers[0].DevMode).Readable);

  dm->dmDriverExtra = 0xFFFF;
  printers = calls->PrintersIn(buf, 1);
  ASSERT_EQ(printers.size(), 1u);
  EXPECT_EQ(printers[0].DevMode, "");
}

// The held document's real calls: StartDocPrinterW, SetJobW(JOB_CONTROL_PAUSE) before the
// first byte, the document, SetJobW(JOB_CONTROL_RESUME); the bytes must arrive whole.
TEST_F(SystemSpoolerTest, HeldDocumentArrivesOnceResumed) {
  const std::string data = "larkspire held test " + HexToken(8) + "\n";
  auto held = api_.writeHeld("Raw", "larkspire held test",
                             [&, sent = false](char* buf, size_t size) mutable {
                               if (sent) return Result<size_t>(0);
                               sent = true;
                               std::copy_n(data.data(), std::min(size, data.size()), buf);
                               return Result<size_t>(std::min(size, data.size()));
                             });
  ASSERT_TRUE(held.ok()) << held.error().message();
  Error resumed = api_.resumeJob("Raw", held->ID);
  EXPECT_TRUE(
      larkspire::testing::Eventually([&] { return inRawSpool(data); }, std::chrono::seconds(30)))
      << "the document did not reach " << raw_spool_.string();
  // Wine hands the document to CUPS as it ends and keeps no job to pause or resume: its
  // SetJobW then fails without an error code. Whether the spooler kept the job from
  // printing until the resume cannot be seen here either (EnumJobsW is a stub, WINE.md).
  const std::string no_code = Str("SetJobW(\"Raw\", ", held->ID, "): ", calls_->Message(0));
  if (resumed && resumed.message() == no_code) {
    GTEST_SKIP() << "Wine's SetJobW cannot resume the job (" << resumed.message()
                 << ") and the hold is not observable under Wine; it is covered against the "
                    "scripted spooler"
                 << (held->NotHeld ? "; the pause was refused: " + held->NotHeld.message()
                                   : std::string());
  }
  EXPECT_TRUE(!resumed || resumed.Is(ErrJobEnded())) << resumed.message();
  GTEST_SKIP() << "the hold itself is not observable under Wine (SetJobW pause/resume and "
                  "EnumJobsW); it is covered against the scripted spooler";
}

TEST_F(SystemSpoolerTest, QueueReadsAndTheirFailures) {
  auto missing = api_.enumJobs("No such printer");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("OpenPrinterW(\"No such printer\"): ", 0), 0u)
      << missing.error().message();
  auto doc = api_.writeRaw("No such printer", "x", [](char*, size_t) { return Result<size_t>(0); });
  EXPECT_EQ(doc.error().message(), missing.error().message());

  EXPECT_EQ(api_.getJob("No such printer", 1).error().message(), missing.error().message());
  // No queue holds a job with the largest id: not held, or the spooler's own failure.
  auto none = api_.getJob("Raw", UINT32_MAX);
  if (none) {
    EXPECT_EQ(*none, std::nullopt);
  } else {
    EXPECT_EQ(none.error().message().rfind("GetJobW(\"Raw\", 4294967295): ", 0), 0u)
        << none.error().message();
  }

  auto jobs = api_.enumJobs("Raw");
  if (!jobs.ok()) {
    // Wine's EnumJobsW fails without an error code for every queue.
    EXPECT_EQ(jobs.error().message(), "EnumJobsW(\"Raw\"): " + calls_->Message(0));
    GTEST_SKIP() << "the spooler cannot list a queue here (Wine's EnumJobsW is a stub): "
                 << jobs.error().message()
                 << "; the job search is covered against the scripted spooler";
  }
  EXPECT_LE(jobs->size(), size_t{kMaxQueueJobs});
}

// The local print server's change notifications: a wait with no change runs out, and a
// stop ends a long wait at once.
TEST(SpoolerNotifier, WaitEndsByItsLimitOrTheStop) {
  std::unique_ptr<ChangeNotifier> notifier = NewSpoolerNotifier();
  if (Error err = notifier->Open(Context::Background())) {
    // Wine 8's winspool.drv has no working FindFirstPrinterChangeNotification: the watch
    // polls there, as it does wherever the spooler will not notify.
    GTEST_SKIP() << "the spooler gives no printer change notifications here: " << err.message();
  }
  auto idle = notifier->Wait(Context::Background(), std::chrono::milliseconds(1));
  ASSERT_TRUE(idle.ok()) << idle.error().message();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto stopped = notifier->Wait(ctx, std::chrono::hours(1));
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_FALSE(*stopped);
  notifier->Close();
  notifier->Close();  // harmless when closed
}

}  // namespace
}  // namespace larkspire::printer::winspool

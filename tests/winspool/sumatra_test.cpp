/*
 * Tests the SumatraPDF side of the winspool printer. SumatraSettings turns job options into one
 * print-settings text, plus warnings for what it drops. SumatraRunner checks the program, makes
 * the settings folder and runs the program with a time limit. The runner tests start a helper
 * program built beside this executable in place of SumatraPDF. SetUp points the helper, through
 * environment variables, at a file where it writes its arguments, and Steps tells it what to do. A
 * FakeClock drives time, so the limit is reached without waiting.
 */
#include "printer/winspool/sumatra.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "base/file.h"
#include "test_support/child_programs.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

namespace larkspire::printer::winspool {
namespace {

using namespace std::chrono_literals;
using larkspire::testing::Eventually;
using larkspire::testing::ProcessGone;
using protocol::JobOptions;

// Every warning is the dropped item's description followed by kIgnoredSuffix, so the table lists
// only the descriptions.
std::string ignored(const std::string& subject) { return subject + kIgnoredSuffix; }

// Each row gives options and custom papers and expects the exact text and the warnings in order.
// The text keeps pages, copies, fit, rotation, colour, duplex, paper and bin in that order, as the
// "every item" row shows. The warnings keep pages, rotate, duplex, paper, bin, dpi, media, nup and
// collate, as the "every warning" row shows. Copies of 1 or less add nothing, and 1500 is capped
// at 999x.
TEST(SumatraSettings, TranslatesEachOptionAndWarnsInOrder) {
  // A custom paper named exactly A4. A job asking for A4 then gets a warning and no paper= entry,
  // while a4 misses the exact name and maps to the standard A4.
  const std::vector<protocol::CustomPaper> label = {{.Name = "A4", .Width = 1000, .Height = 500}};
  const struct {
    const char* what;
    JobOptions options;
    std::vector<protocol::CustomPaper> custom;
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"nothing", {}, {}, "", {}},
      {"first example",
       {.Copies = 2, .Paper = "A4", .Duplex = "long-edge", .Color = false},
       {},
       "2x,monochrome,duplexlong,paper=A4",
       {}},
      {"second example: paper is looked at before dpi",
       {.Paper = "Photo", .Dpi = "600x600"},
       {},
       "",
       {ignored("paper Photo"), ignored("dpi")}},
      {"pages cleaned", {.Pages = " 2 - 4 "}, {}, "2-4", {}},
      {"pages list first, copies capped",
       {.Copies = 1500, .Pages = "1-3, 7"},
       {},
       "1-3,7,999x",
       {}},
      {"pages from the start", {.Pages = "-5"}, {}, "1-5", {}},
      {"pages only blanks", {.Pages = "   "}, {}, "", {}},
      {"pages single and long",
       {.Pages = "3,12345678901-12345678902"},
       {},
       "3,12345678901-12345678902",
       {}},
      {"pages descending", {.Pages = "4-2"}, {}, "", {ignored("pages 4-2")}},
      {"pages zero", {.Pages = "0-2"}, {}, "", {ignored("pages 0-2")}},
      {"pages open end", {.Pages = "1-"}, {}, "", {ignored("pages 1-")}},
      {"pages letters", {.Pages = "a"}, {}, "", {ignored("pages a")}},
      {"pages empty piece", {.Pages = "1,,2"}, {}, "", {ignored("pages 1,,2")}},
      {"pages two dashes", {.Pages = "1-2-3"}, {}, "", {ignored("pages 1-2-3")}},
      {"copies 1", {.Copies = 1}, {}, "", {}},
      {"copies 0", {.Copies = 0}, {}, "", {}},
      {"copies negative", {.Copies = -4}, {}, "", {}},
      {"copies 5", {.Copies = 5}, {}, "5x", {}},
      {"fit", {.FitToPage = true}, {}, "fit", {}},
      {"no scaling", {.FitToPage = false}, {}, "noscale", {}},
      {"rotate 0", {.Rotate = 0}, {}, "", {}},
      {"rotate 90", {.Rotate = 90}, {}, "landscape", {}},
      {"rotate 180", {.Rotate = 180}, {}, "", {ignored("rotate 180")}},
      {"rotate 270", {.Rotate = 270}, {}, "landscape", {}},
      {"color", {.Color = true}, {}, "color", {}},
      {"short edge", {.Duplex = "short-edge"}, {}, "duplexshort", {}},
      {"one-sided", {.Duplex = "one-sided"}, {}, "simplex", {}},
      {"duplex word is case-sensitive",
       {.Duplex = "Long-Edge"},
       {},
       "",
       {ignored("duplex Long-Edge")}},
      {"paper lower-case", {.Paper = "a4"}, {}, "paper=A4", {}},
      {"paper Letter", {.Paper = "Letter"}, {}, "paper=letter", {}},
      {"paper words", {.Paper = "TABLOID"}, {}, "paper=tabloid", {}},
      {"paper empty", {.Paper = ""}, {}, "", {}},
      {"custom paper wins", {.Paper = "A4"}, label, "", {ignored("custom paper A4")}},
      {"custom paper name is exact", {.Paper = "a4"}, label, "paper=A4", {}},
      {"bin with blank", {.Bin = "Tray 2"}, {}, "bin=Tray 2", {}},
      {"bin numeric",
       {.Bin = "2"},
       {},
       "",
       {ignored("numeric bin name (2), which SumatraPDF reads as a tray index,")}},
      {"bin comma", {.Bin = "A,B"}, {}, "", {ignored("bin name with a comma (A,B)")}},
      {"bin comma and digits", {.Bin = "1,2"}, {}, "", {ignored("bin name with a comma (1,2)")}},
      {"bin empty", {.Bin = ""}, {}, "", {}},
      {"media", {.Media = "Glossy"}, {}, "", {ignored("media")}},
      {"nup 1", {.Nup = 1}, {}, "", {}},
      {"nup 2", {.Nup = 2}, {}, "", {ignored("nup")}},
      {"collate false", {.Collate = false}, {}, "", {ignored("collate")}},
      {"dpi empty", {.Dpi = ""}, {}, "", {}},
      {"every item, in order",
       {.Copies = 3,
        .Paper = "legal",
        .Duplex = "one-sided",
        .Color = true,
        .Bin = "Upper",
        .FitToPage = true,
        .Rotate = 90,
        .Pages = "2"},
       {},
       "2,3x,fit,landscape,color,simplex,paper=legal,bin=Upper",
       {}},
      {"every warning, in order",
       {.Paper = "Photo",
        .Duplex = "both",
        .Dpi = "300",
        .Bin = "7",
        .Media = "Plain",
        .Collate = true,
        .Rotate = 180,
        .Pages = "9-1",
        .Nup = 4},
       {},
       "",
       {ignored("pages 9-1"), ignored("rotate 180"), ignored("duplex both"), ignored("paper Photo"),
        ignored("numeric bin name (7), which SumatraPDF reads as a tray index,"), ignored("dpi"),
        ignored("media"), ignored("nup"), ignored("collate")}},
  };
  // c.what names the failing row in the output.
  for (const auto& c : cases) {
    SumatraPrintSettings got = SumatraSettings(c.custom, c.options);
    EXPECT_EQ(got.Text, c.text) << c.what;
    EXPECT_EQ(got.Warnings, c.warnings) << c.what;
  }
}

// The stand-in for SumatraPDF, built beside this executable: the process tests' helper,
// told what to do through the environment.
std::string StandIn() { return larkspire::testing::BesideThisProgram("SumatraPDF"); }

// An empty value removes the variable on both sides: unsetenv on POSIX, and _putenv_s with an
// empty value on Windows. TearDown relies on this to reset the helper's variables.
void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
#endif
}

// A missing file yields an empty string, which the tests use while waiting for the helper to write
// a file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// SetUp aims the helper's argument log into this test's temporary folder. TearDown clears both
// helper variables, so one test's steps never reach the next.
class SumatraRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetEnv("LARKSPIRE_HELPER_ARGS", path("args.txt")); }
  void TearDown() override {
    SetEnv("LARKSPIRE_HELPER_ARGS", "");
    SetEnv("LARKSPIRE_HELPER_STEPS", "");
  }

  // Paths inside the per-test folder, as strings, the form that Print and the helper take.
  std::string path(const std::string& name) const { return PathString(dir_.path() / name); }
  // What the stand-in does, one step a line (see tests/base/process_helper.cpp).
  static void Steps(const std::string& steps) { SetEnv("LARKSPIRE_HELPER_STEPS", steps); }
  // The helper writes each argument on its own line in brackets, so blanks and quotes show exactly
  // as passed.
  std::string args() const { return Slurp(dir_.path() / "args.txt"); }

  // The stand-in lies in the build folder, which the system's check would refuse; this
  // one records what it was asked about.
  SumatraRunner runner(std::string appdata = "", std::string exe = StandIn()) {
    return SumatraRunner({.Exe = std::move(exe),
                          .AppData = std::move(appdata),
                          .CheckProgram =
                              [this](const std::string& program) {
                                // Every program asked about is recorded. The answer is untrusted_,
                                // and a default Error lets the run go ahead.
                                checked_.push_back(program);
                                return untrusted_;
                              },
                          .Time = &clock_});
  }

  TempDir dir_;
  FakeClock clock_;
  // A background context that is never cancelled; the cancel test derives its own.
  Context ctx_ = Context::Background();
  std::vector<std::string> checked_;
  Error untrusted_;  // what the trust check answers
};

// Without settings or appdata, only -print-to, the printer and -silent come before the file. With
// them, -print-settings follows the printer and -appdata follows -silent. The file comes last in
// both runs.
TEST_F(SumatraRunnerTest, CommandLineInItsOrder) {
  Steps("exit\n0");
  // A name with blanks and quotes checks that each argument reaches the program whole.
  const std::string pdf = path("job 1 \"a\".pdf");
  ASSERT_TRUE(runner().Print(ctx_, "Office", "", pdf).ok());
  EXPECT_EQ(args(), "[-print-to]\n[Office]\n[-silent]\n[" + pdf + "]\n");

  // The settings folder is made with its parents when it is missing.
  const std::string appdata = path("data dir/sumatra");
  Error err = runner(appdata).Print(ctx_, "HP \"Laser\" 2", "2x,paper=A4", pdf);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(args(),
            "[-print-to]\n[HP \"Laser\" 2]\n[-print-settings]\n[2x,paper=A4]\n[-silent]\n"
            "[-appdata]\n[" +
                appdata + "]\n[" + pdf + "]\n");
  EXPECT_TRUE(fs::is_directory(U8Path(appdata)));
}

TEST_F(SumatraRunnerTest, FailuresBeforeAndAtTheStart) {
  // A runner with no Exe fails before anything else is looked at.
  EXPECT_EQ(SumatraRunner({}).Print(ctx_, "Office", "", "x.pdf").message(),
            "SumatraPDF.exe location unknown");

  std::ofstream(path("file")) << "not a folder";
  // The settings folder would sit under a plain file, so making it fails.
  Error err = runner(path("file/sumatra")).Print(ctx_, "Office", "", "x.pdf");
  EXPECT_TRUE(err.message().starts_with("SumatraPDF settings dir: ")) << err.message();
  // No argument log proves the program was never started.
  EXPECT_FALSE(fs::exists(dir_.path() / "args.txt"));

  // This path does not exist, so the start itself fails, and the cause stays inspectable as
  // NotFound.
  err = runner("", path("SumatraPDF.exe")).Print(ctx_, "Office", "", "x.pdf");
  EXPECT_TRUE(err.message().starts_with("SumatraPDF failed: start ")) << err.message();
  // Nothing ran, so there is no output after the last colon.
  EXPECT_TRUE(err.message().ends_with(": ")) << err.message();
  EXPECT_TRUE(err.Is(errors::NotFound())) << err.message();
}

// The trust check comes before the settings folder is made and before the start. A refused program
// leaves neither the folder nor the argument log behind.
TEST_F(SumatraRunnerTest, UntrustedProgramIsNeverStarted) {
  Steps("exit\n0");
  untrusted_ = errors::NotFound().WrapAs(StandIn() + " lets S-1-5-32-545 change it");
  Error err = runner(path("sumatra")).Print(ctx_, "Office", "", path("x.pdf"));
  EXPECT_EQ(err.message(),
            "SumatraPDF.exe is not trusted: " + StandIn() + " lets S-1-5-32-545 change it");
  EXPECT_TRUE(err.Is(errors::NotFound())) << "the cause stays inspectable";
  EXPECT_EQ(checked_, std::vector<std::string>{StandIn()});
  EXPECT_FALSE(fs::exists(dir_.path() / "args.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "sumatra")) << "nothing is made for a refused program";

  // A runner built without a check refuses rather than runs unchecked.
  err = SumatraRunner({.Exe = StandIn()}).Print(ctx_, "Office", "", path("x.pdf"));
  // Without a CheckProgram, the runner refuses and names the program.
  EXPECT_EQ(err.message(), "SumatraPDF.exe is not trusted: no trust check for " + StandIn());
  EXPECT_FALSE(fs::exists(dir_.path() / "args.txt"));

  // Checked before every run, not once.
  untrusted_ = Error();
  checked_.clear();
  ASSERT_TRUE(runner().Print(ctx_, "Office", "", path("x.pdf")).ok());
  ASSERT_TRUE(runner().Print(ctx_, "Office", "", path("x.pdf")).ok());
  // Two runs on fresh runners make two checks, so no earlier answer is reused.
  EXPECT_EQ(checked_.size(), 2u);
}

TEST_F(SumatraRunnerTest, ExitStatusWithTheTrimmedOutput) {
  // Standard output and error in one text, blanks around it removed.
  Steps("out\n  cannot open printer;\nerr\n damaged file \t\nexit\n3");
  Error err = runner().Print(ctx_, "Office", "", path("x.pdf"));
  // The expected message shows standard output, then standard error, joined with one blank and
  // trimmed at both ends.
  EXPECT_EQ(err.message(), "SumatraPDF failed: exit status 3: cannot open printer; damaged file");
}

TEST_F(SumatraRunnerTest, TimeLimitEndsTheWholeTree) {
  // The helper starts a grandchild that writes its pid and then hangs. The test then checks that
  // the limit ends the grandchild too, not only the direct child.
  Steps("grandchild\n" + path("pid") + "\nhang");
  auto run = std::async(std::launch::async,
                        [&] { return runner().Print(ctx_, "Office", "", path("x.pdf")); });
  // Waiting for the pid ensures the run is under way before the clock is moved.
  ASSERT_TRUE(Eventually([&] { return !Slurp(path("pid")).empty(); }));
  // The limit is the only sleeper on the clock; nothing else moves it.
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  // The fake clock starts at SteadyTime{}, so the advance equals exactly the limit the runner set.
  EXPECT_EQ(clock_.Monotonic() - SteadyTime{}, kSumatraTimeout);
  Error err = run.get();
  EXPECT_EQ(err.message(), "SumatraPDF timed out after 2m0s");
  EXPECT_TRUE(err.Is(errors::DeadlineExceeded()));
  // The grandchild is gone, so the whole tree was ended.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(Slurp(path("pid"))); }));
}

TEST_F(SumatraRunnerTest, StoppedRunIsAFailedRunWithWhatItWrote) {
  // The helper writes a line, marks that it started, then hangs, so the stop lands while the
  // program runs.
  Steps("out\n printing page 1 \ntouch\n" + path("started") + "\nhang");
  auto [ctx, stop] = WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return runner().Print(ctx, "Office", "", path("x.pdf"));
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(U8Path(path("started"))); }));
  stop();
  Error err = run.get();
  // A stop counts as a failure, and keeps the trimmed output written before it.
  EXPECT_EQ(err.message(), "SumatraPDF failed: context canceled: printing page 1");
  EXPECT_TRUE(err.Is(errors::Canceled()));
}

TEST_F(SumatraRunnerTest, NothingOutlivesASuccessfulRun) {
  Steps("grandchild\n" + path("pid") + "\nexit\n0");
  ASSERT_TRUE(runner().Print(ctx_, "Office", "", path("x.pdf")).ok());
  // After a successful exit, the grandchild is ended as well.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(Slurp(path("pid"))); }));
}

}  // namespace
}  // namespace larkspire::printer::winspool

#include "base/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/file.h"
#include "test_support/child_programs.h"
#include "test_support/eventually.h"
#include "test_support/temp_dir.h"

#ifdef _WIN32
// windows.h (through win32.h) before shellapi.h, which builds on it; separate blocks,
// so that sorting keeps the order.
#include "base/win32.h"

#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ProcessGone;

// The tests' own child program, built beside this executable.
std::string Helper() { return testing::BesideThisProgram("process_helper"); }

std::vector<std::string> HelperDoing(std::vector<std::string> steps) {
  steps.insert(steps.begin(), Helper());
  return steps;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowsCommandLine, QuotesForTheStandardSplit) {
  const std::string bs = "\\";
  const struct {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"prog"}, "prog"},
      {{"C:\\Program Files\\x.exe", "a"}, "\"C:\\Program Files\\x.exe\" a"},
      {{"p", ""}, "p \"\""},
      {{"p", "a b", "a\tb"}, "p \"a b\" \"a\tb\""},
      {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
      {{"p", "\""}, "p \"\\\"\""},
      {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
      {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
      {{"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
      {{"p", "\\\\server\\share x"}, "p \"\\\\server\\share x\""},
      {{"p",
        "Dr\xC3\xBC"
        "cker \xE6\x97\xA5"},
       "p \"Dr\xC3\xBC"
       "cker \xE6\x97\xA5\""},
  };
  for (const auto& [argv, line] : cases) {
    EXPECT_EQ(WindowsCommandLine(argv), line);
#ifdef _WIN32
    // And the system's own split gives the arguments back.
    int n = 0;
    LocalMemory<wchar_t*> split(::CommandLineToArgvW(WideFromUTF8(line).c_str(), &n));
    ASSERT_TRUE(split);
    std::vector<std::string> back;
    for (int i = 0; i < n; ++i) back.push_back(NarrowUTF8(split.get()[i]));
    EXPECT_EQ(back, argv) << line;
#endif
  }
}

TEST(RunProcess, CombinedOutputExitCodeAndFolder) {
  TempDir dir;
  auto res = RunProcess(Context::Background(),
                        {.argv = HelperDoing({"out", "to out|", "err", "to err|", "out", "end",
                                              "touch", "here.txt", "exit", "3"}),
                         .dir = dir.path()});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 3);
  EXPECT_EQ(res->output, "to out|to err|end");
  EXPECT_FALSE(res->output_truncated);
  EXPECT_TRUE(fs::exists(dir.path() / "here.txt"));
}

TEST(RunProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "C:\\dir\\",
      "C:\\my dir\\",
      "a\\\\\"b",
      "\\\\server\\share",
      "line\nbreak",
      "Dr\xC3\xBC"
      "cker",
      "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x96\xA8"};  // Japanese and a printer emoji
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), args.begin(), args.end());
  auto res = RunProcess(Context::Background(), {.argv = HelperDoing(steps)});
  ASSERT_TRUE(res) << res.error().message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(res->output, want);
}

TEST(RunProcess, OutputBeyondTheBoundIsReadAndDropped) {
  // A child writing far more than a pipe holds finishes: the rest is read, not left.
  for (const auto& [bytes, truncated] : {std::pair{"1000", false}, std::pair{"1000000", true}}) {
    auto res = RunProcess(Context::Background(),
                          {.argv = HelperDoing({"flood", bytes, "exit", "0"}), .max_output = 1000});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->output, std::string(1000, 'x'));
    EXPECT_EQ(res->output_truncated, truncated) << bytes;
  }
}

TEST(RunProcess, MissingProgramIsNotFound) {
  TempDir dir;
  const std::string missing = PathString(dir.path() / "no-such-program");
  auto res = RunProcess(Context::Background(), {.argv = {missing, "x"}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(errors::NotFound())) << res.error().message();
  EXPECT_EQ(res.error().message().rfind("start " + missing + ": ", 0), 0u) << res.error().message();
}

TEST(RunProcess, WhatTheChildLeavesRunningEndsWithIt) {
  // The grandchild keeps the output pipe open: RunProcess returns in time only because
  // it ended (the limit guards against a hang).
  TempDir dir;
  const std::string pidfile = PathString(dir.path() / "grandchild.pid");
  auto res = RunProcess(
      Context::Background(),
      {.argv = HelperDoing({"grandchild", pidfile, "out", "bye", "exit", "0"}), .timeout = 60s});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->output, "bye");
  EXPECT_TRUE(Eventually([&] { return ProcessGone(Slurp(pidfile)); }));
}

// The child hangs after starting a grandchild; `end` ends the run, and the whole tree
// must go with it.
class EndedRun : public ::testing::Test {
 protected:
  std::future<Result<ProcessResult>> Start(const Context& ctx, ProcessOptions opt) {
    opt.argv = HelperDoing({"grandchild", pidfile_, "touch", started_, "hang"});
    auto run = std::async(std::launch::async, [ctx, opt] { return RunProcess(ctx, opt); });
    EXPECT_TRUE(Eventually([&] { return fs::exists(U8Path(started_)); }));
    return run;
  }
  Result<ProcessResult> Finish(std::future<Result<ProcessResult>>& run) {
    // A guard against a hang, not a measure: the run ends at once once told to.
    if (run.wait_for(60s) != std::future_status::ready) std::abort();
    auto res = run.get();
    EXPECT_TRUE(Eventually([&] { return ProcessGone(Slurp(U8Path(pidfile_))); }));
    return res;
  }
  TempDir dir_;
  std::string pidfile_ = PathString(dir_.path() / "grandchild.pid");
  std::string started_ = PathString(dir_.path() / "started");
};

TEST_F(EndedRun, ByTheTimeLimitOnTheInjectedClock) {
  FakeClock clock;
  auto run = Start(Context::Background(), {.timeout = 2min, .clock = &clock});
  ASSERT_TRUE(clock.AdvanceToNextWake());
  auto res = Finish(run);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "timed out after 2m0s");
  EXPECT_TRUE(res.error().Is(errors::DeadlineExceeded()));
}

TEST_F(EndedRun, ByTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = Start(ctx, {.timeout = 2min});
  cancel();
  auto res = Finish(run);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(errors::Canceled())) << res.error().message();
}

// Something outside the child's tree keeps its output open (on Windows a handle passed to
// another process, here this one; on Linux a process that left the group): once the child
// has exited, Wait reads for the grace only and returns what was written.
TEST(Process, OutputHeldOpenOutsideTheTreeIsReadForTheGraceOnly) {
  TempDir dir;
  const std::string held = PathString(dir.path() / "held");
#ifdef _WIN32
  const std::string self = std::to_string(::GetCurrentProcessId());
#else
  const std::string self = std::to_string(::getpid());
#endif
  auto p = Process::Start({.argv = HelperDoing({"out", "before|", "hold", self, held, "exit", "3"}),
                           .output_grace = 200ms});
  ASSERT_TRUE(p) << p.error().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return p->Wait(ctx); });
  // A guard against a hang, not a measure.
  if (run.wait_for(60s) != std::future_status::ready) std::abort();
  auto res = run.get();
  const std::string holder = Slurp(held);
  ASSERT_FALSE(holder.empty());
#ifdef _WIN32
  ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(holder))));
#else
  ::kill(static_cast<pid_t>(std::stol(holder)), SIGKILL);
#endif
  ASSERT_TRUE(res) << "not ended by the grace: " << res.error().message();
  EXPECT_EQ(res->exit_code, 3);
  EXPECT_EQ(res->output, "before|");
}

// A Wait that fails keeps what the child wrote, for its caller to report.
TEST(Process, FailedWaitKeepsTheOutputReadSoFar) {
  TempDir dir;
  const std::string started = PathString(dir.path() / "started");
  auto p = Process::Start({.argv = HelperDoing({"out", "so far", "touch", started, "hang"})});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->PartialOutput(), "");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return p->Wait(ctx); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(U8Path(started)); }));
  cancel();
  auto res = run.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(errors::Canceled())) << res.error().message();
  EXPECT_EQ(p->PartialOutput(), "so far");
}

TEST(Process, StartTerminateAndWaitWithOutputAppendedToAFile) {
  TempDir dir;
  const fs::path log = dir.path() / "child.log";
  const std::string started = PathString(dir.path() / "started");
  auto p =
      Process::Start({.argv = HelperDoing({"out", "one|", "err", "two|", "touch", started, "hang"}),
                      .output_file = log});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->running());
  EXPECT_GT(p->pid(), 0);
  ASSERT_TRUE(Eventually([&] { return fs::exists(U8Path(started)); }));
  p->Terminate();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto res = p->Wait(ctx);
  ASSERT_TRUE(res) << res.error().message();
#ifdef _WIN32
  EXPECT_EQ(res->exit_code, 1);
#else
  EXPECT_EQ(res->exit_code, 128 + 15);  // SIGTERM
#endif
  EXPECT_FALSE(p->running());
  EXPECT_EQ(p->pid(), 0);

  auto again = RunProcess(Context::Background(),
                          {.argv = HelperDoing({"out", "three"}), .output_file = log});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->output, "");
  EXPECT_EQ(Slurp(log), "one|two|three");
}

}  // namespace
}  // namespace larkspire

// The `open` command: its decision table, the redirect file, and the browser hand-over.
#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "localui/open.h"
#include "test_support/admin_hint.h"
#include "test_support/temp_dir.h"

namespace larkspire::localui {
namespace {

using namespace std::chrono_literals;

// The code has the 48-character length of a real code; its content plays no part in these checks.
const std::string kCode(48, 'c');

// The cases share one directory and run in order, and each setup only adds files. Later rows
// therefore build on earlier ones: the "configured port" row still reads the code written two rows
// before. The "escaped code" row still sees port 4711 from the config.
TEST(OpenURLTest, DecisionTable) {
  TempDir dir;
  const std::string data = PathString(dir.path());
  const auto token = dir.path() / "ui-token";
  const auto config = dir.path() / "config.json";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;  // the link or the error text
  };
  // Empty-handed, openURL finds the data directory but no code file. Whitespace-only content
  // counts as not yet written. A trailing CR LF is trimmed. In the code, a space becomes + and &
  // becomes %26, so the code cannot split the query.
  const std::vector<Case> cases = {
      {"no code file", [] {},
       "the agent is not running (start it with: larkspire-agent start " LARKSPIRE_AS_ADMIN
       "), or its local UI is not available (check: larkspire-agent status " LARKSPIRE_AS_ADMIN
       ")"},
      {"blank code", [&] { ASSERT_FALSE(WriteFileAtomic(token, " \n")); },
       "the agent has not written its open code yet, try again in a moment"},
      {"default port", [&] { ASSERT_FALSE(WriteFileAtomic(token, kCode)); },
       "http://127.0.0.1:38457/?t=" + kCode},
      {"line end", [&] { ASSERT_FALSE(WriteFileAtomic(token, kCode + "\r\n")); },
       "http://127.0.0.1:38457/?t=" + kCode},
      {"configured port",
       [&] { ASSERT_FALSE(WriteFileAtomic(config, R"({"local_ui_port":4711})")); },
       "http://127.0.0.1:4711/?t=" + kCode},
      {"escaped code", [&] { ASSERT_FALSE(WriteFileAtomic(token, "a b&c")); },
       "http://127.0.0.1:4711/?t=a+b%26c"},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto link = openURL(data);
    // openURL's result is either the link or an error. The test compares whichever one came back
    // with want, so a single column covers both outcomes.
    EXPECT_EQ(link ? *link : link.error().message(), c.want);
  }
  // A config that is not valid JSON is an error prefixed "parse config: ", not a fallback to the
  // default port.
  ASSERT_FALSE(WriteFileAtomic(config, "{"));
  auto bad = openURL(data);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse config: ")) << bad.error().message();

  // A data directory that does not exist means the agent is not installed. This is a different
  // message from an existing directory without a code file, and openURL must not create the
  // directory.
  const auto missing = dir.path() / "not-installed";
  auto none = openURL(PathString(missing));
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "the agent is not installed. Install it with: larkspire-agent install " LARKSPIRE_AS_ADMIN);
  EXPECT_FALSE(std::filesystem::exists(missing)) << "creates nothing";
}

TEST(OpenURLTest, UnreadableCodeFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine does not enforce file access lists";
#else
  // Root passes permission checks regardless of file mode, so the read would succeed and the test
  // could not see the error.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file; run as another user to see this";
  TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "ui-token", kCode));
  // With no permission bits, reading the code fails, and openURL reports it as a hint to rerun the
  // command as administrator.
  std::filesystem::permissions(dir.path() / "ui-token", std::filesystem::perms::none);
  auto link = openURL(PathString(dir.path()));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "permission denied. Run: larkspire-agent open " LARKSPIRE_AS_ADMIN);
#endif
}

TEST(RedirectTest, ContentEscapingAndRemoval) {
  TempDir tmp;
  // The link holds &, <, >, " and ', all five characters the page must escape.
  const std::string link = "http://127.0.0.1:1/?t=a&b<c>\"d'";
  auto made = writeRedirect(tmp.path(), link);
  ASSERT_TRUE(made) << made.error().message();
  // writeRedirect makes a new folder directly under the given temp dir, named with the
  // larkspire-open- prefix, and writes open.html inside it.
  const auto& [folder, file] = *made;
  EXPECT_EQ(folder.parent_path(), tmp.path());
  EXPECT_TRUE(PathString(folder.filename()).starts_with("larkspire-open-"));
  EXPECT_EQ(file, folder / "open.html");
  // Quotes become the numeric references &#34; and &#39;, and the same escaped link fills both the
  // refresh target and the anchor href.
  const std::string esc = "http://127.0.0.1:1/?t=a&amp;b&lt;c&gt;&#34;d&#39;";
  EXPECT_EQ(*ReadFile(file),
            "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
            "name=\"referrer\" content=\"no-referrer\"><meta http-equiv=\"refresh\" "
            "content=\"0; url=" +
                esc +
                "\"><title>Larkspire Agent</title></head><body><p><a "
                "href=\"" +
                esc + "\">Open the Larkspire Agent</a></p></body></html>");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // The given temp dir is missing, so the folder cannot be made and writeRedirect returns an
  // error.
  EXPECT_FALSE(writeRedirect(tmp.path() / "missing", link));
}

TEST(BrowserCommandTest, DesktopDecides) {
#ifdef _WIN32
  // The getenv hook answers nullptr for every name. On Windows the command is still rundll32 with
  // the url.dll handler, because no desktop variable is consulted.
  auto cmd = browserCommand([](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(cmd);
  EXPECT_TRUE((*cmd)[0].ends_with("\\rundll32.exe")) << (*cmd)[0];
  EXPECT_EQ((*cmd)[1], "url.dll,FileProtocolHandler");
  // Starting it is left to the command's own run: under Wine it would hand the file to
  // the host's browser.
  EXPECT_TRUE(std::filesystem::exists(U8Path((*cmd)[0]))) << (*cmd)[0];
#else
  TempDir bin;
  // The opener is found in the second PATH entry; the first entry does not exist, so the search
  // has to skip it.
  ASSERT_FALSE(WriteFileAtomic(bin.path() / "xdg-open", "#!/bin/sh\n"));
  const std::string path = "/nonexistent:" + PathString(bin.path());
  struct Case {
    const char *display, *wayland, *path;
    bool opens;
  };
  // Each row gives DISPLAY, WAYLAND_DISPLAY and PATH. Empty strings count as unset, either display
  // variable alone is enough, and a display without xdg-open on PATH gives no command.
  const std::vector<Case> cases = {
      {nullptr, nullptr, path.c_str(), false}, {"", "", path.c_str(), false},
      {":0", nullptr, path.c_str(), true},     {nullptr, "wayland-0", path.c_str(), true},
      {":0", nullptr, "/nonexistent", false},  // a desktop but no opener
  };
  for (const auto& c : cases) {
    auto cmd = browserCommand([&](const char* name) -> const char* {
      const std::string_view n = name;
      // DISPLAY and WAYLAND_DISPLAY come from the row; every other name, PATH included, gets the
      // row's path.
      return n == "DISPLAY" ? c.display : n == "WAYLAND_DISPLAY" ? c.wayland : c.path;
    });
    EXPECT_EQ(cmd.has_value(), c.opens) << (c.display ? c.display : "-");
    if (cmd) {
      // The command is only the opener's full path; the page file is appended as the last argument
      // when the command is run.
      EXPECT_EQ(*cmd, std::vector<std::string>{PathString(bin.path() / "xdg-open")});
    }
  }
#endif
}

// SetUp writes a code into the data dir and no config, so the link uses the default port 38457.
// options() wires the temp dir, the run hook, a getenv reporting DISPLAY ":0" and the current path
// member, the fake clock and the output stream.
class OpenUITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(WriteFileAtomic(data.path() / "ui-token", kCode)); }

  OpenOptions options(std::function<Error(const std::vector<std::string>&)> run) {
    return {.temp_dir = tmp.path(),
            .run = std::move(run),
            .getenv = [this](const char* name) -> const char* {
              const std::string_view n = name;
              if (n == "DISPLAY") return ":0";
              // The lambda reads the path member when it is called, so a test can reassign path
              // before calling openUI.
              return n == "PATH" ? path.c_str() : nullptr;
            },
            .clock = &clock,
            .out = &out};
  }

  TempDir data, tmp, bin;
  std::string path = PathString(bin.path());
  FakeClock clock;
  std::ostringstream out;
  const std::string link = "http://127.0.0.1:38457/?t=" + kCode;
};

TEST_F(OpenUITest, HandsTheFileToTheBrowserThenRemovesIt) {
  ASSERT_FALSE(WriteFileAtomic(bin.path() / "xdg-open", ""));
  std::vector<std::string> ran;
  std::string seen;
  Error err;
  // openUI runs on its own thread because it sleeps on the fake clock after starting the browser.
  // The main thread must advance the clock before openUI can return.
  std::thread cmd([&] {
    err = openUI(PathString(data.path()), options([&](const std::vector<std::string>& argv) {
                   ran = argv;
                   // The hook reads the page while openUI still waits, showing that the file is
                   // complete before the browser is started.
                   seen = *ReadFile(U8Path(argv.back()));
                   return Error();
                 }));
  });
  // openUI is asleep here, before removing anything, so the redirect folder must still be in tmp.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(FileNames(tmp.path()).size(), 1u) << "the file stays while the browser reads it";
  // Advancing the clock ends that wait; openUI then removes the folder and returns.
  ASSERT_TRUE(clock.AdvanceToNextWake());
  cmd.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(seen, redirectPage(link));
  EXPECT_TRUE(ran.back().ends_with("open.html"));
  EXPECT_EQ(out.str(),
            "Opening the local UI in your browser.\nIf the browser does not open, paste this URL "
            "within a minute:\n" +
                link + "\n");
  EXPECT_TRUE(FileNames(tmp.path()).empty());
}

TEST_F(OpenUITest, BrowserFailureGivesTheLink) {
#ifndef _WIN32
  ASSERT_FALSE(WriteFileAtomic(bin.path() / "xdg-open", ""));
#endif
  // When the run hook fails, the error carries the runner's message and the link to paste, and the
  // redirect folder is still removed.
  Error err =
      openUI(PathString(data.path()),
             options([](const std::vector<std::string>&) { return Error::New("exit status 3"); }));
  EXPECT_EQ(
      err.message(),
      "could not start a browser (exit status 3). Open this address within a minute: " + link);
  EXPECT_TRUE(FileNames(tmp.path()).empty());
}

#ifndef _WIN32
TEST_F(OpenUITest, WithoutDesktopPrintsTheLink) {
  // The PATH holds no xdg-open, so there is no opener. openUI prints the link, never calls the
  // null run hook and leaves no file behind.
  path = "/nonexistent";
  Error err = openUI(PathString(data.path()), options(nullptr));
  EXPECT_FALSE(err);
  EXPECT_EQ(out.str(),
            "Open this address in a browser on this computer within a minute:\n" + link + "\n");
  EXPECT_TRUE(FileNames(tmp.path()).empty());
}
#endif

}  // namespace
}  // namespace larkspire::localui

/*
 * Tests Control, which turns an action word into calls on a service, and commandLine, which builds
 * a Windows command line from an executable path and its arguments. ActionWords runs each word
 * against a FakeService whose script makes chosen calls fail. For each word it compares the
 * returned message and the recorded order of calls. The quoting test compares built lines with
 * exact expected strings.
 */
#include <gtest/gtest.h>

#include "svc/command_line.h"
#include "svc/service.h"
#include "test_support/fake_service.h"

namespace larkspire::svc {
namespace {

using testing::FakeService;
using Calls = std::vector<std::string>;

TEST(Control, ActionWords) {
  const ServiceConfig config = ConfigFor("windows");
  const Error missing = Error::New("service larkspire-agent is not installed");
  struct Case {
    const char* action;
    FakeService::Script script;
    Calls calls;
    std::string err;
  };
  // A restart whose stop fails never reaches start, so only stop is recorded and the message wraps
  // the stop error with the action name. An unknown word, including the empty one, makes no call
  // at all.
  const Case cases[] = {
      {"start", {}, {"start"}, ""},
      {"stop", {}, {"stop"}, ""},
      {"install", {}, {"install"}, ""},
      {"uninstall", {}, {"uninstall"}, ""},
      {"restart", {}, {"stop", "start"}, ""},
      {"restart",
       {.stop = Error::New("not running")},
       {"stop"},
       "Failed to restart Larkspire Agent: not running"},
      {"uninstall",
       {.uninstall = missing},
       {"uninstall"},
       "Failed to uninstall Larkspire Agent: service larkspire-agent is not installed"},
      {"reload", {}, {}, "Unknown action reload"},
      {"", {}, {}, "Unknown action "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    FakeService service(c.script);
    const Error err = Control(service, config, c.action);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(service.Calls(), c.calls);
    // The scripted uninstall error must still match the returned one through Is, not only by text,
    // so wrapping keeps the original error reachable.
    if (c.script.uninstall) {
      EXPECT_TRUE(err.Is(c.script.uninstall));
    }
  }
}

TEST(Control, WindowsCommandLineQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // An argument is quoted when it is empty or holds a space or tab. Backslashes are doubled only
  // before a quote, so a\"b becomes a\\\"b: two for the doubled backslash and one escaping the
  // quote. An unquoted trailing backslash, as in D:\plain\path\, stays single.
  const Case cases[] = {
      {{"run"}, R"("C:\Program Files\Larkspire\larkspire-agent.exe" run)"},
      {{"run", "--data-dir", R"(D:\Agent Data)"},
       R"("C:\Program Files\Larkspire\larkspire-agent.exe" run --data-dir "D:\Agent Data")"},
      // Backslashes before the closing quote must not escape it.
      {{R"(D:\My Data\)"}, R"("C:\Program Files\Larkspire\larkspire-agent.exe" "D:\My Data\\")"},
      {{R"(a\"b)", ""}, R"("C:\Program Files\Larkspire\larkspire-agent.exe" "a\\\"b" "")"},
      {{R"(D:\plain\path\)", "tab\there"},
       "\"C:\\Program Files\\Larkspire\\larkspire-agent.exe\" D:\\plain\\path\\ \"tab\there\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandLine(R"(C:\Program Files\Larkspire\larkspire-agent.exe)", c.args), c.line);
  }
  // Quoted even without a blank in it.
  EXPECT_EQ(commandLine(R"(C:\Agent\larkspire-agent.exe)", {"run"}),
            R"("C:\Agent\larkspire-agent.exe" run)");
}

}  // namespace
}  // namespace larkspire::svc

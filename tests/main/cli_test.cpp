#include "main/cli.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/file.h"
#include "config/config.h"
#include "localui/server.h"
#include "main/hints.h"
#include "test_support/admin_hint.h"
#include "test_support/temp_dir.h"

namespace larkspire::cli {
namespace {

// Records what the commands were asked to do.
struct Recorder {
  std::vector<std::string> calls;
  Error fail;
  Actions actions() {
    Actions a;
    a.run = [this](const std::string& dir) {
      calls.push_back("run " + dir);
      return fail;
    };
    a.open = [this](const std::string& dir) {
      calls.push_back("open " + dir);
      return fail;
    };
    a.service = [this](const std::string& action, const std::string& dir, const std::string& proxy,
                       std::ostream&) {
      calls.push_back(action + " " + dir + (proxy.empty() ? "" : " " + proxy));
      return fail;
    };
    a.status = [this](const std::string& dir, std::ostream& out) {
      calls.push_back("status " + dir);
      out << "Running.\n";
      return fail;
    };
    return a;
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Exec(std::vector<std::string> args, Recorder& rec) {
  args.insert(args.begin(), "larkspire-agent");
  std::ostringstream out, err;
  const int code = Execute(args, rec.actions(), out, err);
  return {code, out.str(), err.str()};
}

TEST(CLI, VersionIsOneLine) {
  Recorder rec;
  auto r = Exec({"version"}, rec);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(larkspire-agent 0\.3\.3 \(([0-9a-f]{7}|unknown)\) built )"
                        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (windows|linux)/amd64\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(CLI, ParserErrorsTakeTheCommonPath) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"bogus"}, {"version", "extra"}, {"run", "--nope"}, {"install", "x"}}) {
    Recorder rec;
    auto r = Exec(args, rec);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err.rfind("larkspire-agent: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(rec.calls.empty());
  }
}

TEST(CLI, NoCommandPrintsHelp) {
  Recorder rec;
  auto r = Exec({}, rec);
  EXPECT_EQ(r.code, 0);
  for (const char* word : {"version", "install", "uninstall", "start", "stop", "status", "run",
                           "open", "--data-dir", "directory for config, ledger and logs"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

TEST(CLI, CommandsGetTheDataDirUnchanged) {
  const std::string def = config::DataDir();
  const struct {
    std::vector<std::string> args;
    const char* call;
    const char* out;
  } cases[] = {
      {{"run"}, "run ", ""},
      {{"--data-dir", "rel/dir", "run"}, "run rel/dir", ""},
      {{"run", "--data-dir", "rel/dir"}, "run rel/dir", ""},
      {{"install", "--proxy-url", "http://p.example.com:3128"},
       "install  http://p.example.com:3128",
       "Installed. Start it with: larkspire-agent start " LARKSPIRE_AS_ADMIN "\n"},
      {{"uninstall"}, "uninstall ", "Uninstalled.\n"},
      {{"start"},
       "start ",
       "Started. Open the local UI with: larkspire-agent open " LARKSPIRE_AS_ADMIN "\n"},
      {{"stop"}, "stop ", "Stopped.\n"},
      {{"status"}, "status ", "Running.\n"},
      {{"open"}, "open ", ""},
  };
  for (const auto& [args, call, out] : cases) {
    Recorder rec;
    auto r = Exec(args, rec);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(rec.calls.size(), 1u) << args[0];
    std::string want = call;
    if (want.ends_with(" ")) want += def;
    if (want.find("  ") != std::string::npos) want.replace(want.find("  "), 2, " " + def + " ");
    EXPECT_EQ(rec.calls[0], want);
    EXPECT_EQ(r.out, out);
  }
}

TEST(CLI, FailedCommandPrintsOneLineAndExitsOne) {
  Recorder rec;
  rec.fail = Error::New("data dir x does not exist").Wrap("boom");
  auto r = Exec({"stop"}, rec);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "larkspire-agent: boom: data dir x does not exist\n");
}

TEST(Hints, ServiceArgumentsCarryAbsoluteDataDirOnlyWhenNotDefault) {
  auto def = serviceConfig(config::DataDir());
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Arguments, std::vector<std::string>{"run"});
  auto rel = serviceConfig("rel-dir");
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->Arguments.size(), 3u);
  EXPECT_EQ(rel->Arguments[1], "--data-dir");
  EXPECT_TRUE(fs::path(rel->Arguments[2]).is_absolute());
  EXPECT_TRUE(rel->Arguments[2].ends_with("rel-dir"));
  EXPECT_EQ(def->Name, "larkspire-agent");
}

TEST(Hints, UIAvailableNeedsTheCodeFileAndAListener) {
  TempDir dir;
  const std::string data_dir = PathString(dir.path());
  auto listener = localui::Listener::Listen(0);
  ASSERT_TRUE(listener);
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "config.json",
                               "{\"local_ui_port\": " + std::to_string((*listener)->Port()) + "}"));
  EXPECT_FALSE(uiAvailable(data_dir)) << "no code file";
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "ui-token", "code"));
  EXPECT_TRUE(uiAvailable(data_dir));
  // A dead agent's file: nothing listens any more.
  listener->reset();
  EXPECT_FALSE(uiAvailable(data_dir));
  removeStaleOpenCode(data_dir);
  EXPECT_FALSE(fs::exists(dir.path() / "ui-token"));
  removeStaleOpenCode(data_dir);  // already gone: nothing to say
}

TEST(Hints, BootLoggerAppendsJSONLinesToTheLog) {
  TempDir dir;
  ASSERT_FALSE(WriteFileAtomic(dir.path() / "agent.log", "earlier\n"));
  auto [logger, close] = bootLogger(PathString(dir.path()));
  logger->Info("update state checked", {{"boot_attempts", 1}});
  logger->Debug("below the default level");
  close();
  const std::string text = *ReadFile(dir.path() / "agent.log");
  EXPECT_EQ(text.rfind("earlier\n{\"time\":", 0), 0u) << text;
  EXPECT_NE(text.find(R"("level":"INFO","msg":"update state checked","boot_attempts":1})"),
            std::string::npos);
  EXPECT_EQ(text.find("below"), std::string::npos);
  auto [fallback, noop] = bootLogger(PathString(dir.path() / "missing"));
  EXPECT_NE(fallback, nullptr);
  noop();
}

TEST(Hints, ExecutableIsAnAbsoluteResolvedPath) {
  auto exe = executable();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(fs::path(U8Path(*exe)).is_absolute());
  EXPECT_TRUE(fs::exists(U8Path(*exe)));
}

}  // namespace
}  // namespace larkspire::cli

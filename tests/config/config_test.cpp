/*
 * Tests configuration loading and editing against a temporary data folder. A fixture writes
 * config.json and captures log lines in memory, so tests can check defaults, case-insensitive
 * keys, the port range warning, parse errors, proxy validation, how SetProxyURL rewrites the file,
 * the private temp folder and the data-folder rule.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "config/datadir.h"
#include "log/log.h"
#include "test_support/temp_dir.h"

namespace larkspire::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) {
    // A returned Error that tests false means success, which is why writes here and in SetProxyURL
    // calls are asserted false.
    ASSERT_FALSE(WriteFileAtomic(dir_.path() / "config.json", text));
  }
  std::string Dir() const { return PathString(dir_.path()); }
  std::string Contents() const { return *ReadFile(dir_.path() / "config.json"); }

  TempDir dir_;
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
  // The info-level logger writes into the memory sink, and the scoped default routes the config
  // code's warnings there for the port test to count.
  log::ScopedDefault scoped_{std::make_shared<log::Logger>(logs_, log::Level::kInfo)};
};

TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto cfg = Load(Dir());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DataDir, Dir());
  EXPECT_EQ(cfg->APIOrigin, kDefaultAPIOrigin);
  EXPECT_EQ(cfg->LocalUIPort, 38457);
  EXPECT_EQ(cfg->ProxyURL, "");
  EXPECT_EQ(cfg->LogLevel, "info");
}

TEST_F(ConfigTest, ReadsKeysWithoutRegardToCase) {
  // Keys match in any case, and unknown keys such as comment are accepted without error.
  Write(R"({"API_Origin":"https://eu.example.com","Local_UI_Port":40000,
            "proxy_URL":"http://p.example.com:3128","LOG_LEVEL":"warn+2","comment":"x"})");
  auto cfg = Load(Dir());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->APIOrigin, "https://eu.example.com");
  EXPECT_EQ(cfg->LocalUIPort, 40000);
  EXPECT_EQ(cfg->ProxyURL, "http://p.example.com:3128");
  EXPECT_EQ(cfg->LogLevel, "warn+2");
}

TEST_F(ConfigTest, BytesThatAreNotUTF8ReadAsReplacementCharacters) {
  // Saved by an editor in a legacy code page.
  Write("{\"api_origin\":\"https://b\xfcro.example.com\",\"comment\":\"caf\xe9\"}");
  auto cfg = Read(Dir());
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The stray byte becomes one replacement character, encoded in three bytes, rather than failing
  // the parse.
  EXPECT_EQ(cfg->APIOrigin, "https://b\xef\xbf\xbdro.example.com");
}

TEST_F(ConfigTest, PortRangeRule) {
  const struct {
    const char* value;
    int want;
    bool warned;
  } cases[] = {{"80", 38457, true},   {"70000", 38457, true},  {"-1", 38457, true},
               {"1024", 1024, false}, {"65535", 65535, false}, {"0", 38457, false},
               {"null", 38457, false}};
  // Ports 80, 70000 and -1 fall back to the default with one warning carrying the value and the
  // default. 0 and null fall back silently. 1024 and 65535 are kept as the ends of the accepted
  // range.
  for (const auto& [value, want, warned] : cases) {
    // Lines are counted from before this case, since the sink keeps the lines of earlier
    // iterations.
    const size_t before = logs_->Lines().size();
    Write(std::string(R"({"local_ui_port":)") + value + "}");
    auto cfg = Read(Dir());
    ASSERT_TRUE(cfg) << value;
    EXPECT_EQ(cfg->LocalUIPort, want) << value;
    const auto lines = logs_->Lines();
    ASSERT_EQ(lines.size() - before, warned ? 1u : 0u) << value;
    if (warned) {
      auto rec = nlohmann::json::parse(lines.back());
      EXPECT_EQ(rec["msg"], "local_ui_port out of range, using the default");
      EXPECT_EQ(rec["local_ui_port"], std::stoll(value));
      EXPECT_EQ(rec["default"], 38457);
    }
  }
}

TEST_F(ConfigTest, BadFilesFailWithParseConfig) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "parse config: unexpected end of JSON input"},
      {R"({"local_ui_port":"38457"})",
       "parse config: cannot read string into local_ui_port of type integer"},
      {R"({"local_ui_port":384.5})",
       "parse config: cannot read number into local_ui_port of type integer"},
      {R"({"proxy_url":3128})", "parse config: cannot read number into proxy_url of type string"},
      {R"([1,2])", "parse config: cannot read array into the settings object"},
  };
  // Type mismatches name the JSON kind found, the key and the wanted type, all after the parse
  // config prefix.
  for (const auto& [text, want] : cases) {
    Write(text);
    auto cfg = Load(Dir());
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(cfg.error().message(), want);
  }
  // For malformed JSON only the prefix is pinned, not the parser's own text.
  Write("{nope");
  auto cfg = Load(Dir());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message().rfind("parse config: ", 0), 0u);
}

// An unsupported proxy scheme fails the whole load, with the file name as prefix.
TEST_F(ConfigTest, InvalidProxyStopsLoad) {
  Write(R"({"proxy_url":"ftp://p.example.com"})");
  auto cfg = Load(Dir());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "config.json: proxy_url scheme \"ftp\" is not supported, use http, https or socks5");
}

TEST_F(ConfigTest, DataDirMustExistAndBeADirectory) {
  const std::string missing = Dir() + "/absent";
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(
      cfg.error().message(),
      "data dir " + missing +
          " does not exist: run \"larkspire-agent install\" as an administrator to create it");
  EXPECT_FALSE(fs::exists(U8Path(missing)));
  Write("{}");
  const std::string file = Dir() + "/config.json";
  auto not_dir = Load(file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "data dir " + file + " is not a directory");
}

TEST_F(ConfigTest, SetProxyURLKeepsOtherKeysSortedAndIndented) {
  Write(R"({"zeta":1,"comment":"keep me","local_ui_port":40000})");
  // The rewrite sorts keys, indents by two spaces and ends with a newline, and unknown keys
  // survive it.
  ASSERT_FALSE(SetProxyURL(Dir(), "http://user:pw@p.example.com:3128"));
  EXPECT_EQ(Contents(),
            "{\n  \"comment\": \"keep me\",\n  \"local_ui_port\": 40000,\n"
            "  \"proxy_url\": \"http://user:pw@p.example.com:3128\",\n  \"zeta\": 1\n}\n");
  // An empty URL removes the key rather than storing an empty string.
  ASSERT_FALSE(SetProxyURL(Dir(), ""));
  EXPECT_EQ(Contents(),
            "{\n  \"comment\": \"keep me\",\n  \"local_ui_port\": 40000,\n  \"zeta\": 1\n}\n");
  // No config.json.tmp may remain after the writes.
  EXPECT_FALSE(fs::exists(dir_.path() / "config.json.tmp"));
}

TEST_F(ConfigTest, SetProxyURLOnMissingFileAndEveryCaseOfTheKey) {
  ASSERT_FALSE(SetProxyURL(Dir(), ""));
  EXPECT_EQ(Contents(), "{}\n");
  Write(R"({"Proxy_URL":"http://old.example.com:3128"})");
  ASSERT_FALSE(SetProxyURL(Dir(), ""));
  // Clearing also drops the key when it is spelled in another case.
  EXPECT_EQ(Contents(), "{}\n");  // the old spelling no longer applies
  ASSERT_FALSE(SetProxyURL(Dir() + "/new/nested", "socks5://p.example.com:1080"));
  EXPECT_EQ(*ReadFile(dir_.path() / "new" / "nested" / "config.json"),
            "{\n  \"proxy_url\": \"socks5://p.example.com:1080\"\n}\n");
}

TEST_F(ConfigTest, SetProxyURLValidatesBeforeTouchingTheFile) {
  Write(R"({"proxy_url":"http://old.example.com:3128"})");
  // Validation comes before any write, so the file keeps its exact original bytes and layout.
  Error err = SetProxyURL(Dir(), "ftp://p.example.com");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "proxy_url scheme \"ftp\" is not supported, use http, https or socks5");
  EXPECT_EQ(Contents(), R"({"proxy_url":"http://old.example.com:3128"})");
  Write("");
  // An empty existing file makes the edit fail with a parse error.
  err = SetProxyURL(Dir(), "http://p.example.com:3128");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("parse config: ", 0), 0u);
}

TEST_F(ConfigTest, SetProxyURLWithBytesThatAreNotUTF8) {
  // The URL as typed could not be written: refused, the file left as it was.
  Write(R"({"proxy_url":"http://old.example.com:3128"})");
  Error err = SetProxyURL(Dir(), "http://pr\xf6xy.example.com:3128");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "proxy_url (unparseable proxy URL) is not a valid URL with a host, such as "
            "http://proxy.example.com:3128");
  EXPECT_EQ(Contents(), R"({"proxy_url":"http://old.example.com:3128"})");
  // Another key holding such bytes is kept, as the readers see it.
  Write("{\"comment\":\"caf\xe9\"}");
  // The rewrite stores the value as the reader sees it, with the stray byte turned into a
  // replacement character.
  ASSERT_FALSE(SetProxyURL(Dir(), "http://p.example.com:3128"));
  EXPECT_EQ(
      Contents(),
      "{\n  \"comment\": \"caf\xef\xbf\xbd\",\n  \"proxy_url\": \"http://p.example.com:3128\"\n}\n");
}

// The temporary folder is the agent's alone, also when an earlier run or a person left it
// open to others.
TEST_F(ConfigTest, CreateTmpDirMakesItPrivate) {
  const DataLayout layout(Dir());
  ASSERT_FALSE(layout.CreateTmpDir());
  EXPECT_EQ(layout.TmpDir(), dir_.path() / "tmp");
  ASSERT_TRUE(fs::is_directory(layout.TmpDir()));
#ifndef _WIN32
  // Opening the folder to everyone before the second call checks that an existing folder is
  // tightened back to owner-only.
  fs::permissions(layout.TmpDir(), fs::perms::all);
  ASSERT_FALSE(layout.CreateTmpDir());
  EXPECT_EQ(fs::status(layout.TmpDir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // A file where the folder belongs.
  fs::remove(layout.TmpDir());
  std::ofstream(layout.TmpDir()) << "not a folder";
  const Error err = layout.CreateTmpDir();
  // A file in the folder's place makes creation fail with the create temp dir prefix.
  EXPECT_TRUE(err.message().starts_with("create temp dir: ")) << err.message();
}

TEST(DataDirFor, WindowsRuleAndOthers) {
  const struct {
    const char* program_data;
    const char* want;
  } cases[] = {{"", "C:\\ProgramData\\Larkspire"},
               {"D:\\Data\\", "D:\\Data\\Larkspire"},
               {"D:\\Data\\\\", "D:\\Data\\Larkspire"},
               {"E:\\PD", "E:\\PD\\Larkspire"},
               {"\\\\", "C:\\ProgramData\\Larkspire"}};
  // On Windows the folder name is appended to the variable's value, with extra trailing
  // backslashes collapsed. A fixed default path is used when the value is empty or only
  // backslashes.
  for (const auto& [pd, want] : cases) {
    std::string v = pd;
    EXPECT_EQ(DataDirFor("windows", [&](const char*) { return v; }), want) << pd;
  }
  // On other systems the lookup result is ignored and a fixed path is used.
  EXPECT_EQ(DataDirFor("linux", [](const char*) { return std::string("X"); }),
            "/var/lib/larkspire");
}

}  // namespace
}  // namespace larkspire::config

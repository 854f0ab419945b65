#include "main/agent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "test_support/fake_backend.h"
#include "test_support/temp_dir.h"

namespace larkspire::cli {
namespace {

using json = nlohmann::json;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ledger = store::Store::Open(dir_.path() / "agent.db");
    ASSERT_TRUE(ledger) << ledger.error().message();
    ledger_ = std::move(*ledger);
  }
  config::Config Cfg(std::string origin = "https://api.example.com") {
    return {PathString(dir_.path()), std::move(origin), 38457, "", "info"};
  }

  TempDir dir_;
  std::unique_ptr<store::Store> ledger_;
  printer::FakeBackend backend_;
};

TEST_F(AgentTest, BuildMakesAPrivateTempDirAndRefusesBadOrigins) {
  ASSERT_TRUE(Agent::Build(Cfg(), ledger_.get(), &backend_));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "tmp"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir_.path() / "tmp").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  auto bad = Agent::Build(Cfg("ftp://x"), ledger_.get(), &backend_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "api_origin must start with http:// or https://, got \"ftp://x\"");
}

TEST_F(AgentTest, RunWritesTheMainLogAndHandsTheProcessLogBack) {
  auto agent = Agent::Build(Cfg(), ledger_.get(), &backend_);
  ASSERT_TRUE(agent);
  auto before = log::Default();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE((*agent)->Run(ctx));
  EXPECT_EQ(log::Default(), before);

  auto text = ReadFile(dir_.path() / "agent.log");
  ASSERT_TRUE(text);
  std::vector<std::string> messages;
  size_t start = 0;
  for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    messages.push_back(json::parse(text->substr(start, end - start))["msg"]);
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "agent starting");
  EXPECT_EQ(messages.back(), "agent stopped");
}

}  // namespace
}  // namespace larkspire::cli

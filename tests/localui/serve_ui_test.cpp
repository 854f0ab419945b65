// Keeping the server up: a busy port is retried after 1, 2, 4 … 60 s on the injected
// clock, and the server comes up once the port is free.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/task_group.h"
#include "local_server.h"
#include "log/log.h"
#include "test_support/eventually.h"

namespace larkspire::localui {
namespace {

using namespace std::chrono_literals;

TEST(ServeUITest, BusyPortIsRetriedWithDoublingWaits) {
  TempDir dir;
  FakeClock clock;
  FakeAgent agent;
  OpenCodes codes({.path = dir.path() / "ui-token", .clock = &clock});
  auto holder = Listener::Listen(0);  // another program on the port
  ASSERT_TRUE(holder);
  const int port = (*holder)->Port();

  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedDefault logs(std::make_shared<log::Logger>(sink, log::Level::kInfo));
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup task;
  task.Go([&, ctx = ctx] {
    ServeUI(ctx, {.agent = &agent, .port = port, .codes = &codes, .clock = &clock});
  });

  std::vector<std::string> waits;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const auto lines = sink->Lines();
    ASSERT_FALSE(lines.empty());
    auto doc = nlohmann::json::parse(lines.back());
    EXPECT_EQ(doc["msg"], "local UI unavailable, printing continues, retrying");
    EXPECT_EQ(doc["addr"], "127.0.0.1:" + std::to_string(port));
    waits.push_back(doc["retry_in"]);
    EXPECT_FALSE(std::filesystem::exists(codes.Path())) << "no file while down";
    ASSERT_TRUE(clock.AdvanceToNextWake());
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s",
                                             "1m0s"}));

  // Once the port is free the next attempt serves, and the file appears.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  holder->reset();
  ASSERT_TRUE(clock.AdvanceToNextWake());
  EXPECT_TRUE(testing::Eventually([&] { return std::filesystem::exists(codes.Path()); }));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  cancel();
  task.Wait();
  EXPECT_FALSE(std::filesystem::exists(codes.Path()));
  EXPECT_EQ(nlohmann::json::parse(sink->Lines().back())["msg"], "local UI listening");
}

}  // namespace
}  // namespace larkspire::localui

#include "app/system.h"

#include <memory>

#include "base/text.h"
#include "log/log.h"

namespace larkspire::app {

namespace {

using namespace std::chrono_literals;

constexpr Duration kVersionLimit = 5s;
constexpr size_t kMaxVersionUnits = 100;
constexpr size_t kMaxHostUnits = 255;
constexpr char kAppWord[] = "larkspire";

}  // namespace

System::System(const Clock* clock, SystemProbe probe) : clock_(clock), probe_(std::move(probe)) {}

const SystemFacts& System::Get(const Context& ctx) {
  once_.Do([&] {
    facts_.os_version = std::string(CutUTF16(TrimSpace(version(ctx)), kMaxVersionUnits));
    auto host = probe_.host_name();
    facts_.host = std::string(CutUTF16(host && !host->empty() ? *host : "unknown", kMaxHostUnits));
    auto key = probe_.machine_key();
    if (key) {
      facts_.hardware_id = protectedID(*key, kAppWord);
    } else {
      log::Warn("hardware id unknown", {{"err", key.error()}});
    }
  });
  return facts_;
}

std::string System::version(const Context& ctx) {
  // The call runs on a task of its own so that a system that cannot answer in time is
  // reported without a version rather than holding up the connection.
  struct Answer {
    Signal done;
    std::string text;  // written before done fires
  };
  auto answer = std::make_shared<Answer>();
  calls_.Go([call = probe_.os_version, answer] {
    auto v = call();
    if (v) answer->text = std::move(*v);
    answer->done.Fire();
  });
  ClockLimit limit(ctx, *clock_, kVersionLimit);
  return answer->done.Wait(limit.ctx()) ? answer->text : std::string();
}

}  // namespace larkspire::app

// Keeping the local UI up: one listening period at a time, each with its open codes, and
// a doubling wait without jitter after every failure. Printing never waits for it.
#include "base/task_group.h"
#include "base/text.h"
#include "localui/server.h"
#include "log/log.h"
#include "ws/backoff.h"

namespace larkspire::localui {

namespace {

using namespace std::chrono_literals;

// Following the contract in server.h: attempt 0 waits 1 s, attempt 5 waits 32 s, and later
// attempts wait 60 s.
const ws::Backoff kRetry{.Base = 1s, .Max = 60s};

}  // namespace

Error ServeWithCodes(const Context& ctx, const Server& server, Listener& listener,
                     OpenCodes& codes) {
  // `period` is cancelled once Serve returns, so the codes' task stops even when serving failed
  // while ctx is still live.
  auto [period, cancel] = WithCancel(ctx);
  TaskGroup upkeep;
  // `period` is copied into the task; `codes` must outlive the Wait below.
  upkeep.Go([&codes, period = period] {
    if (Error err = codes.Run(period)) {
      log::Error("local UI open code not written, open will not work", {{"err", err}});
    }
  });
  Error err = server.Serve(period, listener);
  cancel();
  // After this wait the open-code file is gone before the next listening period starts or ServeUI
  // returns.
  upkeep.Wait();
  return err;
}

void ServeUI(const Context& ctx, const UIOptions& options) {
  Sessions sessions;
  const Server server({.agent = options.agent,
                       .port = options.port,
                       .sessions = &sessions,
                       .codes = options.codes});
  const std::string addr = Str("127.0.0.1:", options.port);
  int attempt = 0;
  for (;;) {
    Error err;
    if (auto listener = Listener::Listen(options.port); !listener) {
      err = listener.error();
    } else {
      log::Info("local UI listening", {{"addr", addr}});
      err = ServeWithCodes(ctx, server, **listener, *options.codes);
      // A listener that came up resets the back-off, so a later failure waits 1 s again.
      attempt = 0;
    }
    // The end of ctx is a normal stop: nothing is logged and no retry is made.
    if (ctx.Done()) return;
    // Serving that ends with no error while ctx is still live is treated as a failure and retried.
    if (!err) err = Error::New("server stopped");
    const Duration delay = kRetry.Ceiling(attempt);
    log::Error("local UI unavailable, printing continues, retrying",
               {{"addr", addr}, {"err", err}, {"retry_in", delay}});
    if (!options.clock->Sleep(ctx, delay)) return;
    ++attempt;
  }
}

}  // namespace larkspire::localui

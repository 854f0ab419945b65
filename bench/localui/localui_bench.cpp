// What the access guard costs: GET /api/status with the session (cookie and page key)
// through the local UI server (guard, route, JSON answer) against the same transport
// serving a fixed answer, both on loopback over one kept-alive connection.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include "base/task_group.h"
#include "localui/http_serve.h"
#include "localui/server.h"
#include "ratio_reporter.h"
#include "test_support/temp_dir.h"

namespace larkspire::localui {
namespace {

// Compares the same GET /api/status request answered two ways on loopback, each over one
// kept-alive connection. BM_GuardedStatus serves it through the local UI Server with a session
// started beforehand, so the guard, the route and the JSON answer of StaticAgent all run.
// BM_StaticAnswer serves a fixed body straight from ServeHTTP. StaticAgent answers Status with
// fixed values and turns every other call into an empty success. main prints the guarded time over
// the static one.
class StaticAgent : public Agent {
 public:
  localui::Status Status() override {
    return {.SignedIn = true,
            .Connected = true,
            .ComputerID = "c1",
            .Organization = "Acme",
            .Version = "1.0.0"};
  }
  Error StartSignIn() override { return {}; }
  Error SignOut() override { return {}; }
  std::vector<PrinterView> Printers() override { return {}; }
  Error UpdatePrinter(const protocol::PrinterUpdate&) override { return {}; }
  std::vector<std::string> LogTail(size_t) override { return {}; }
  std::vector<JobView> RecentJobs(size_t) override { return {}; }
  Error StartTestPage(const std::string&) override { return {}; }
  std::optional<TestPageView> TestPage(const std::string&) override { return std::nullopt; }
};

// Keep-alive and no-delay make each iteration one request and answer on the same connection, so
// connection setup stays out of the timing. Items are counted as iterations, which gives requests
// per second.
void requests(benchmark::State& state, int port, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Get("/api/status", headers);
    // Any failed or non-200 answer ends the run, so a guard that refuses the session shows up as
    // an error, not as a fast time.
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GuardedStatus(benchmark::State& state) {
  TempDir dir;
  StaticAgent agent;
  OpenCodes codes({.path = dir.path() / "ui-token"});
  // Port 0 lets the listener take a free port, which is then passed to both the server and the
  // client.
  auto listener = Listener::Listen(0);
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  const int port = (*listener)->Port();
  Sessions sessions;
  // The cookie and page key issued here are sent with every request below as the ls_ui cookie and
  // the session header.
  const Sessions::Keys keys = sessions.Start();
  const Server server({.agent = &agent, .port = port, .sessions = &sessions, .codes = &codes});
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup serving;
  // The serve runs on its own task until cancel() below ends its context.
  serving.Go([&, ctx = ctx] { (void)ServeWithCodes(ctx, server, **listener, codes); });
  requests(state, port, {{"Cookie", "ls_ui=" + keys.cookie}, {kSessionHeader, keys.page}});
  cancel();
}
BENCHMARK(BM_GuardedStatus)->UseRealTime();

void BM_StaticAnswer(benchmark::State& state) {
  // Carries the same values StaticAgent reports, so both answers are of a like size and the
  // difference left is the guard and the routing.
  const std::string body =
      "{\"signedIn\":true,\"connected\":true,\"computerId\":\"c1\",\"organization\":\"Acme\","
      "\"version\":\"1.0.0\",\"notices\":[]}\n";
  auto listener = Listener::Listen(0);
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup serving;
  serving.Go([&, ctx = ctx] {
    (void)ServeHTTP(ctx, (*listener)->Socket(), [&body](const Request&) {
      Response r;
      r.content_type = "application/json";
      r.body = body;
      return r;
    });
  });
  requests(state, (*listener)->Port(), {});
  cancel();
}
BENCHMARK(BM_StaticAnswer)->UseRealTime();

}  // namespace
}  // namespace larkspire::localui

// The ratio is BM_GuardedStatus over BM_StaticAnswer in wall time per request.
int main(int argc, char** argv) {
  return larkspire::bench::RunWithRatio(argc, argv, "BM_GuardedStatus", "BM_StaticAnswer",
                                        "guarded /api/status / static answer", "request");
}

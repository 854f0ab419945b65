// The CUPS backend's printer watch against a private CUPS: changes that come through
// the printer subscription, and a scheduler that refuses subscriptions; and the
// subscription notifier against a scripted IPP server that holds Get-Notifications, as
// RFC 3996's notify-wait allows (CUPS answers at once).
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "printer/cups/cups_backend.h"
#include "printer/cups/ipp.h"
#include "printer/cups_watch_fixture.h"
#include "test_support/captured_log.h"
#include "test_support/cups_fixture.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"

namespace larkspire::printer::cups {
namespace {

using namespace std::chrono_literals;
using testing::CupsServer;

class CupsNotifyTest : public CupsWatchTest {
 protected:
  // The server's printer subscriptions.
  static int subscriptions() {
    ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    int n = 0;
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
      n += ippGetName(a) && std::string_view(ippGetName(a)) == "notify-subscription-id";
    }
    return n;
  }
};

TEST_F(CupsNotifyTest, QueueChangesArriveThroughTheSubscription) {
  CupsBackend backend(clock_);
  // The backend's second choice, taken where no bus carries cupsd's signals.
  backend.Notifications = [] { return NewSubscriptionNotifier(); };
  const int before = subscriptions();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = backend.Watch(ctx);
  auto first = next(stream);
  ASSERT_TRUE(first) << "a listing follows the subscription at once";
  EXPECT_TRUE(FindPrinter(*first, "Raw"));
  EXPECT_EQ(subscriptions(), before + 1);

  ASSERT_NO_FATAL_FAILURE(followQueue(stream, "Notified"));

  cancel();
  EXPECT_FALSE(next(stream)) << "the stream closes with its context";
  EXPECT_EQ(subscriptions(), before) << "the subscription is cancelled at the stop";
}

TEST_F(CupsNotifyTest, RefusedSubscriptionsFallBackToPolling) {
  std::string why;
  std::shared_ptr<CupsServer> refusing = CupsServer::StartRefusingSubscriptions(&why);
  if (!refusing) LARKSPIRE_SKIP_OR_FAIL(why);
  testing::CapturedLog log;
  CupsBackend backend(clock_);
  backend.Notifications = [refusing] {
    return NewSubscriptionNotifier({.Server = refusing->Server()});
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = backend.Watch(ctx);
  // Nothing is listed until the first poll, 10 s after the start.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(stream->Size(), 0u);
  ASSERT_TRUE(clock_.AdvanceToNextWake());
  auto polled = next(stream);
  ASSERT_TRUE(polled);
  EXPECT_TRUE(FindPrinter(*polled, "Raw"));
  EXPECT_NE(log.all().find("printer change notifications are unavailable: subscribe to printer "
                           "changes: Forbidden; polling every 10s"),
            std::string::npos)
      << log.all();
  cancel();
  EXPECT_FALSE(next(stream));
}

// An IPP server on a unix socket, one connection at a time, that answers each request
// with what `answer` makes of it, or holds it (a null answer) until the client goes.
class ScriptedIpp {
 public:
  using Answer = std::function<ipp_t*(ipp_t* request)>;

  explicit ScriptedIpp(Answer answer) : answer_(std::move(answer)) {
    path_ = (dir_.path() / "ipp.sock").string();
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedIpp() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  const std::string& Path() const { return path_; }
  // Blocks until a request is being held (at most 10 s of real time).
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  std::vector<int> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  void serve() {
    for (int conn; (conn = accept(listener_, nullptr, nullptr)) >= 0; close(conn)) {
      while (ipp_t* request = readRequest(conn)) {
        {
          std::lock_guard lock(mu_);
          ops_.push_back(ippGetOperation(request));
        }
        IppPtr response(answer_(request));
        ippDelete(request);
        if (!response) {
          hold(conn);
          break;
        }
        if (!writeResponse(conn, response.get())) break;
      }
    }
  }

  void hold(int conn) {
    {
      std::lock_guard lock(mu_);
      held_ = true;
    }
    cv_.notify_all();
    char byte;
    while (read(conn, &byte, 1) > 0) {
    }
    std::lock_guard lock(mu_);
    held_ = false;
  }

  // The head up to its blank line, then an IPP message of Content-Length bytes.
  static ipp_t* readRequest(int conn) {
    std::string head;
    char c;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
      if (read(conn, &c, 1) != 1) return nullptr;
      head += c;
    }
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos) return nullptr;
    if (head.find("Expect: 100-continue") != std::string::npos) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      if (write(conn, go.data(), go.size()) < 0) return nullptr;
    }
    std::string body(std::stoul(head.substr(at + 16)), '\0');
    for (size_t got = 0; got < body.size();) {
      const ssize_t n = read(conn, body.data() + got, body.size() - got);
      if (n <= 0) return nullptr;
      got += static_cast<size_t>(n);
    }
    struct Source {
      std::string_view rest;
    } source{body};
    ipp_t* request = ippNew();
    auto from = [](void* ctx, ipp_uchar_t* buf, size_t size) -> ssize_t {
      auto* src = static_cast<Source*>(ctx);
      const size_t n = std::min(size, src->rest.size());
      std::memcpy(buf, src->rest.data(), n);
      src->rest.remove_prefix(n);
      return static_cast<ssize_t>(n);
    };
    if (ippReadIO(&source, from, 1, nullptr, request) != IPP_STATE_DATA) {
      ippDelete(request);
      return nullptr;
    }
    return request;
  }

  static bool writeResponse(int conn, ipp_t* response) {
    std::string body;
    auto to = [](void* ctx, ipp_uchar_t* buf, size_t size) -> ssize_t {
      static_cast<std::string*>(ctx)->append(reinterpret_cast<char*>(buf), size);
      return static_cast<ssize_t>(size);
    };
    if (ippWriteIO(&body, to, 1, nullptr, response) != IPP_STATE_DATA) return false;
    const std::string out = Str("HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n",
                                "Content-Length: ", body.size(), "\r\n\r\n", body);
    return write(conn, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }

  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  Answer answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;     // guarded by mu_
  std::vector<int> ops_;  // guarded by mu_
  std::thread thread_;
};

// The answer to every request but Get-Notifications: success, subscription 7.
ipp_t* ok(ipp_t* request) {
  ipp_t* response = ippNewResponse(request);
  ippAddInteger(response, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-subscription-id", 7);
  return response;
}

TEST(SubscriptionNotifier, StopEndsARequestTheServerHolds) {
  ScriptedIpp server([](ipp_t* request) -> ipp_t* {
    return ippGetOperation(request) == IPP_OP_GET_NOTIFICATIONS ? nullptr : ok(request);
  });
  auto notifier = NewSubscriptionNotifier({.Server = server.Path()});
  ASSERT_FALSE(notifier->Open(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, &cancel = cancel] {
    if (server.WaitHeld()) cancel();
  });
  auto told = notifier->Wait(ctx, std::chrono::hours(1));
  stopper.join();
  ASSERT_TRUE(told.ok()) << told.error().message();
  EXPECT_FALSE(*told);
  // The subscription is cancelled on a connection of its own.
  notifier->Close();
  EXPECT_EQ(server.Ops(), (std::vector<int>{IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS,
                                            IPP_OP_GET_NOTIFICATIONS, IPP_OP_CANCEL_SUBSCRIPTION}));
}

TEST(SubscriptionNotifier, EventsAfterTheLastSeenWakeTheWatch) {
  // The server answers each Get-Notifications with the events from the sequence number
  // asked for on: #1 at first, then nothing new.
  ScriptedIpp server([](ipp_t* request) -> ipp_t* {
    if (ippGetOperation(request) != IPP_OP_GET_NOTIFICATIONS) return ok(request);
    const int from =
        ippGetInteger(ippFindAttribute(request, "notify-sequence-numbers", IPP_TAG_INTEGER), 0);
    ipp_t* response = ippNewResponse(request);
    ippAddInteger(response, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-get-interval", 60);
    if (from <= 1) {
      ippAddSeparator(response);
      ippAddInteger(response, IPP_TAG_EVENT_NOTIFICATION, IPP_TAG_INTEGER, "notify-sequence-number",
                    1);
    }
    return response;
  });
  FakeClock clock;
  auto notifier =
      NewSubscriptionNotifier({.Server = server.Path(), .PullEvery = 1s, .Time = &clock});
  ASSERT_FALSE(notifier->Open(Context::Background()));
  auto first = notifier->Wait(Context::Background(), 1min);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  // Nothing new: asked again every PullEvery until the limit.
  std::thread waiter([&] {
    auto quiet = notifier->Wait(Context::Background(), 3s);
    EXPECT_TRUE(quiet.ok() && !*quiet);
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(clock.AdvanceToNextWake());
  waiter.join();
  int pulls = 0;
  for (int op : server.Ops()) pulls += op == IPP_OP_GET_NOTIFICATIONS;
  EXPECT_EQ(pulls, 4);
}

}  // namespace
}  // namespace larkspire::printer::cups

#include "printer/cups/notify.h"

#include <cups/cups.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "base/text.h"
#include "printer/cups/ipp.h"

namespace larkspire::printer::cups {
namespace {

// The whole server: printers and classes added, deleted, stopped, changed.
constexpr char kServerURI[] = "ipp://localhost/";
constexpr const char* kEvents[] = {"printer-state-changed", "printer-added", "printer-deleted",
                                   "printer-modified", "printer-config-changed"};
// Cancel-Subscription at stop gets this long: the stop must not wait on a server that
// went quiet, and the lease ends the subscription anyway.
constexpr double kCloseLimitSeconds = 2;

class SubscriptionNotifier : public ChangeNotifier {
 public:
  explicit SubscriptionNotifier(SubscriptionOptions options) : o_(std::move(options)) {}
  ~SubscriptionNotifier() override { Close(); }

  Error Open(const Context& ctx) override {
    Close();
    const std::string server = o_.Server.empty() ? cupsServer() : o_.Server;
    http_.reset(httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             30000, nullptr));
    if (!http_) return Error::New(Str("connect to the CUPS scheduler at ", server));
    httpSetTimeout(http_.get(), std::chrono::duration<double>(kRequestLimit).count(), nullptr,
                   nullptr);
    ipp_t* request = newRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                  static_cast<int>(std::size(kEvents)), nullptr, kEvents);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
                 "ippget");
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  kLeaseSeconds);
    auto response = send(ctx, request, "subscribe to printer changes");
    if (!response) {
      http_.reset();
      return response.error();
    }
    id_ = ippGetInteger(
        ippFindAttribute(response->get(), "notify-subscription-id", IPP_TAG_INTEGER), 0);
    if (id_ <= 0) {
      http_.reset();
      return Error::New("subscribe to printer changes: the server gave no subscription id");
    }
    next_ = 1;
    renewed_ = o_.Time->Monotonic();
    return {};
  }

  Result<bool> Wait(const Context& ctx, Duration limit) override {
    if (!http_) return Error::New("printer change notifications are not open");
    const SteadyTime deadline = o_.Time->Monotonic() + limit;
    for (;;) {
      if (ctx.Done()) return false;
      if (o_.Time->Monotonic() - renewed_ >= std::chrono::seconds(kLeaseSeconds / 2)) {
        if (Error err = renew(ctx)) return err;
      }
      const SteadyTime asked = o_.Time->Monotonic();
      auto pulled = pull(ctx);
      if (ctx.Done()) return false;
      if (!pulled) return pulled.error();
      if (pulled->events) return true;
      const SteadyTime now = o_.Time->Monotonic();
      if (now >= deadline) return false;
      // A server that held the request until an event or its own limit is asked again at
      // once; one that answered at once (CUPS) a little later.
      const Duration pause = std::min(o_.PullEvery - (now - asked), deadline - now);
      if (pause > Duration::zero() && !o_.Time->Sleep(ctx, pause)) return false;
      // At the limit the caller lists anyway: no last look is needed.
      if (o_.Time->Monotonic() >= deadline) return false;
    }
  }

  void Close() override {
    if (!http_) return;
    if (id_ > 0) {
      // The stop may have shut the connection down in the middle of a request.
      httpSetTimeout(http_.get(), kCloseLimitSeconds, nullptr, nullptr);
      if (broken_ && httpReconnect2(http_.get(), 1000, nullptr) != 0) {
        http_.reset();
        return;
      }
      ipp_t* request = newRequest(IPP_OP_CANCEL_SUBSCRIPTION);
      ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id_);
      (void)send(Context::Background(), request, "cancel the printer subscription");
    }
    http_.reset();
    id_ = 0;
    broken_ = false;
  }

 private:
  struct Pulled {
    bool events = false;  // something new happened
  };

  ipp_t* newRequest(ipp_op_t op) const {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerURI);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return request;
  }

  // One request on the notifier's connection. A stop ends it at once, also one that the
  // server holds: shutting the socket down (not closing it, so that its number cannot be
  // reused meanwhile) ends the wait for the answer.
  Result<IppPtr> send(const Context& ctx, ipp_t* request, std::string_view what) {
    const int fd = httpGetFd(http_.get());
    Context::Registration wake = ctx.OnDone([this, fd] {
      broken_ = true;
      shutdown(fd, SHUT_RDWR);
    });
    IppPtr response(cupsDoRequest(http_.get(), request, "/"));
    wake.Reset();
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) return lastCupsError(what);
    return response;
  }

  Error renew(const Context& ctx) {
    ipp_t* request = newRequest(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id_);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  kLeaseSeconds);
    auto response = send(ctx, request, "renew the printer subscription");
    if (!response) return response.error();
    renewed_ = o_.Time->Monotonic();
    return {};
  }

  Result<Pulled> pull(const Context& ctx) {
    ipp_t* request = newRequest(IPP_OP_GET_NOTIFICATIONS);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", id_);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", next_);
    ippAddBoolean(request, IPP_TAG_OPERATION, "notify-wait", 1);
    auto response = send(ctx, request, "printer change notifications");
    if (!response) return response.error();
    Pulled pulled;
    for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a;
         a = ippNextAttribute(response->get())) {
      const char* name = ippGetName(a);
      if (!name) continue;
      const std::string_view n = name;
      if (n == "notify-sequence-number" && ippGetGroupTag(a) == IPP_TAG_EVENT_NOTIFICATION) {
        const int seq = ippGetInteger(a, 0);
        if (seq >= next_) {
          pulled.events = true;
          next_ = seq + 1;
        }
      }
    }
    return pulled;
  }

  const SubscriptionOptions o_;
  HttpPtr http_;
  int id_ = 0;
  int next_ = 1;  // the sequence number of the first event not yet seen
  SteadyTime renewed_;
  std::atomic<bool> broken_{false};  // the stop shut the connection down
};

}  // namespace

std::unique_ptr<ChangeNotifier> NewSubscriptionNotifier(SubscriptionOptions options) {
  return std::make_unique<SubscriptionNotifier>(std::move(options));
}

}  // namespace larkspire::printer::cups

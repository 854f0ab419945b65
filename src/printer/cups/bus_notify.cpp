#include "printer/cups/bus_notify.h"

#include <dbus/dbus.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "base/text.h"
#include "base/wake.h"

namespace larkspire::printer::cups {
namespace {

// libdbus's own default when DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr char kSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr char kInterface[] = "com.redhat.PrinterSpooler";
constexpr char kPath[] = "/com/redhat/PrinterSpooler";
constexpr const char* kPrinterSignals[] = {"PrinterAdded", "PrinterRemoved", "QueueChanged"};
constexpr char kMatch[] =
    "type='signal',interface='com.redhat.PrinterSpooler',path='/com/redhat/PrinterSpooler'";
// Senders found not to be cupsd, remembered so that each is asked about once; a flood of
// new connections only empties the list now and then.
constexpr size_t kMaxRefused = 64;

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

struct BusError {
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  Error Wrap(std::string_view what) const {
    return Error::New(Str(what, ": ", dbus_error_is_set(&e) ? e.message : "no answer"));
  }
  DBusError e;
};

bool isPrinterSignal(DBusMessage* m) {
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) return false;
  for (const char* name : kPrinterSignals) {
    if (dbus_message_is_signal(m, kInterface, name) && dbus_message_has_path(m, kPath)) {
      return true;
    }
  }
  return false;
}

class BusNotifier : public ChangeNotifier {
 public:
  explicit BusNotifier(BusOptions options) : o_(std::move(options)) {}
  ~BusNotifier() override { Close(); }

  Error Open(const Context&) override {
    Close();
    std::string address = o_.Address;
    if (address.empty()) {
      const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
      address = env && *env ? env : kSystemBus;
    }
    // A private connection of our own, greeted by hand rather than with dbus_bus_register
    // so that every call to the bus has our limit, not libdbus's 25 seconds.
    BusError err;
    conn_.reset(dbus_connection_open_private(address.c_str(), &err.e));
    if (!conn_) return err.Wrap(Str("connect to the bus at ", address));
    // libdbus's default for bus connections is to end the process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(conn_.get(), FALSE);
    int fd = -1;
    if (!dbus_connection_get_unix_fd(conn_.get(), &fd)) {
      conn_.reset();
      return Error::New(Str("connect to the bus at ", address, ": no socket"));
    }
    fd_ = fd;
    if (auto hello = call("Hello", nullptr, "greet the bus"); !hello) {
      conn_.reset();
      return hello.error();
    }
    if (auto match = call("AddMatch", kMatch, "listen for cupsd's printer signals"); !match) {
      conn_.reset();
      return match.error();
    }
    last_told_.reset();
    return {};
  }

  Result<bool> Wait(const Context& ctx, Duration limit) override {
    if (!conn_) return Error::New("printer change notifications are not open");
    const SteadyTime deadline = o_.Time->Monotonic() + limit;
    auto wake = WakeHandle::For(ctx);
    if (!wake) return wake.error().Wrap("wait for cupsd's printer signals");
    for (;;) {
      if (ctx.Done()) return false;
      // Signals that arrived during a call to the bus are already queued.
      if (drain()) return paced(ctx);
      if (!dbus_connection_get_is_connected(conn_.get())) {
        return Error::New("the bus closed the connection");
      }
      const SteadyTime now = o_.Time->Monotonic();
      if (now >= deadline) return false;
      pollfd fds[] = {{fd_, POLLIN, 0}, {wake->native(), POLLIN, 0}};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, 60'000))) < 0 && errno != EINTR) {
        return Error::WithCode(Str("wait for cupsd's printer signals: ", std::strerror(errno)),
                               errno);
      }
      // Reads what came without blocking; false once the bus is gone.
      if (!dbus_connection_read_write(conn_.get(), 0)) {
        return Error::New("the bus closed the connection");
      }
    }
  }

  void Close() override {
    conn_.reset();
    fd_ = -1;
    trusted_.clear();
    refused_.clear();
  }

 private:
  // A method call to the bus itself, answered within kBusCallLimit.
  Result<MessagePtr> call(const char* method, const char* arg, std::string_view what) {
    MessagePtr m(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method));
    if (!m ||
        (arg && !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID))) {
      return Error::New(Str(what, ": out of memory"));
    }
    BusError err;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kBusCallLimit);
    MessagePtr reply(dbus_connection_send_with_reply_and_block(
        conn_.get(), m.get(), static_cast<int>(limit.count()), &err.e));
    if (!reply) return err.Wrap(what);
    return reply;
  }

  // Takes every queued message; true when one was a printer signal from cupsd.
  bool drain() {
    bool told = false;
    while (DBusMessage* raw = dbus_connection_pop_message(conn_.get())) {
      MessagePtr m(raw);
      if (!isPrinterSignal(m.get())) continue;
      const char* sender = dbus_message_get_sender(m.get());
      if (sender && fromCupsd(sender)) told = true;
    }
    return told;
  }

  // The bus stamps each message with its sender's unique name, which no other client can
  // take; the bus also knows which user that connection belongs to.
  bool fromCupsd(const std::string& sender) {
    if (sender == trusted_) return true;
    if (refused_.contains(sender)) return false;
    auto reply = call("GetConnectionUnixUser", sender.c_str(), "ask the bus for a sender's user");
    dbus_uint32_t uid = 0;
    BusError err;
    if (!reply ||
        !dbus_message_get_args(reply->get(), &err.e, DBUS_TYPE_UINT32, &uid, DBUS_TYPE_INVALID)) {
      return false;  // gone already, or the bus did not answer: ask again next time
    }
    if (uid == o_.Sender) {
      trusted_ = sender;
      return true;
    }
    if (refused_.size() >= kMaxRefused) refused_.clear();
    refused_.insert(sender);
    return false;
  }

  // True, at most once per ListEvery: a burst waits out the rest of the interval, and the
  // next Wait finds what came meanwhile.
  Result<bool> paced(const Context& ctx) {
    const SteadyTime now = o_.Time->Monotonic();
    if (last_told_ && now - *last_told_ < o_.ListEvery) {
      if (!o_.Time->Sleep(ctx, o_.ListEvery - (now - *last_told_))) return false;
    }
    last_told_ = o_.Time->Monotonic();
    return true;
  }

  const BusOptions o_;
  ConnectionPtr conn_;
  int fd_ = -1;
  std::string trusted_;  // cupsd's unique name on the bus, once known
  std::set<std::string> refused_;
  std::optional<SteadyTime> last_told_;
};

}  // namespace

std::unique_ptr<ChangeNotifier> NewBusNotifier(BusOptions options) {
  return std::make_unique<BusNotifier>(std::move(options));
}

}  // namespace larkspire::printer::cups

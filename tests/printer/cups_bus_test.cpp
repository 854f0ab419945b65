// cupsd's printer signals on a message bus: the CUPS backend's watch hears of changes
// through them with no subscription at the server; signals that other users send are not
// taken for cupsd's; a bus that goes away breaks the wait without ending the process.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "printer/cups/bus_notify.h"
#include "printer/cups/cups_backend.h"
#include "printer/cups_watch_fixture.h"
#include "test_support/cups_fixture.h"
#include "test_support/skip.h"
#include "test_support/temp_dir.h"

namespace larkspire::printer::cups {
namespace {

using namespace std::chrono_literals;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A client of `bus` in a process of its own, running as `uid`, that sends one printer
// signal and stays connected until it is destroyed, as cupsd does: the bus can only say
// whose a sender is while it is there.
class SignalSender {
 public:
  SignalSender(const std::string& bus, uid_t uid) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[1]);
      DBusError err;
      dbus_error_init(&err);
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      DBusConnection* c = dbus_connection_open_private(bus.c_str(), &err);
      if (!c || !dbus_bus_register(c, &err)) _exit(3);
      DBusMessage* m = dbus_message_new_signal("/com/redhat/PrinterSpooler",
                                               "com.redhat.PrinterSpooler", "QueueChanged");
      const char* name = "Raw";
      dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      if (!dbus_connection_send(c, m, nullptr)) _exit(4);
      dbus_connection_flush(c);
      char byte;
      while (read(fds[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(fds[0]);
    done_ = fds[1];
  }
  ~SignalSender() {
    if (done_ >= 0) close(done_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  SignalSender(const SignalSender&) = delete;
  SignalSender& operator=(const SignalSender&) = delete;

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

class CupsBusTest : public CupsWatchTest {
 protected:
  void SetUp() override {
    CupsWatchTest::SetUp();
    if (server_ && server_->Bus().empty()) {
      LARKSPIRE_SKIP_OR_FAIL("the private CUPS runs without a bus");
    }
  }
};

TEST_F(CupsBusTest, QueueChangesArriveThroughCupsdsSignals) {
  // The backend's own choice: the bus first, so no subscription at the server. The
  // listing that follows each batch is well within the watch's one-minute safety
  // listing, so each batch came through a signal.
  CupsBackend backend(clock_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = backend.Watch(ctx);
  auto first = next(stream);
  ASSERT_TRUE(first);
  EXPECT_TRUE(FindPrinter(*first, "Raw"));

  ASSERT_NO_FATAL_FAILURE(followQueue(stream, "OnTheBus"));
  cancel();
  EXPECT_FALSE(next(stream));
}

TEST_F(CupsBusTest, OnlyRootsSignalsCount) {
  auto notifier = NewBusNotifier({.Address = server_->Bus(), .ListEvery = 0s});
  ASSERT_FALSE(notifier->Open(Context::Background()));
  {
    // The bus passes a signal on at once: a second is ample for it to arrive and be
    // turned down.
    SignalSender nobody(server_->Bus(), 65534);
    auto told = notifier->Wait(Context::Background(), 1s);
    ASSERT_TRUE(told) << told.error().message();
    EXPECT_FALSE(*told) << "a signal from nobody is not cupsd's";
  }
  SignalSender root(server_->Bus(), 0);
  auto told = notifier->Wait(Context::Background(), 30s);
  ASSERT_TRUE(told) << told.error().message();
  EXPECT_TRUE(*told);
  notifier->Close();
}

TEST_F(CupsBusTest, StopEndsTheWaitAtOnce) {
  auto notifier = NewBusNotifier({.Address = server_->Bus()});
  ASSERT_FALSE(notifier->Open(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto told = notifier->Wait(ctx, std::chrono::hours(1));
  stopper.join();
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told);
}

TEST(BusNotifier, ABusThatGoesAwayBreaksTheWait) {
  TempDir dir;
  const std::string socket = (dir.path() / "bus.sock").string();
  const std::string pidfile = (dir.path() / "bus.pid").string();
  if (!shell(Str("dbus-daemon --session --fork --address=unix:path=", socket, " --print-pid >",
                 pidfile, " 2>/dev/null"))) {
    LARKSPIRE_SKIP_OR_FAIL("dbus-daemon did not start");
  }
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  auto notifier = NewBusNotifier({.Address = "unix:path=" + socket});
  ASSERT_FALSE(notifier->Open(Context::Background()));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // libdbus's default for a bus connection is to end the process when the bus goes: this
  // test would not get past the wait.
  auto told = notifier->Wait(Context::Background(), 30s);
  ASSERT_FALSE(told) << "the wait ends with an error";
  EXPECT_NE(told.error().message().find("the bus closed the connection"), std::string::npos)
      << told.error().message();
  notifier->Close();
  EXPECT_TRUE(notifier->Open(Context::Background()));
}

TEST(BusNotifier, NoBusIsAClearError) {
  auto notifier = NewBusNotifier({.Address = "unix:path=/nonexistent/bus.sock"});
  Error err = notifier->Open(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connect to the bus at unix:path=/nonexistent/bus.sock: "),
            std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace larkspire::printer::cups

// The socket task (one client run at a time, started once the printers are listed, ended
// by sign-out or a refused token) and what goes to the service through it besides jobs:
// printer changes and printer settings from the local page.
#include "app/app.h"

namespace larkspire::app {

namespace {

constexpr char kTokenRejectedText[] =
    "Larkspire no longer accepts this computer's token. Sign in again.";

}  // namespace

void App::startSocket() {
  auto [ctx, cancel] = WithCancel(RunContext());
  auto done = std::make_shared<Signal>();
  std::shared_ptr<Signal> previous;
  {
    std::lock_guard lock(mu_);
    stopSocket_();
    previous = socketDone_;
    stopSocket_ = cancel;
    socketDone_ = done;
  }
  socketTasks_.Go([this, ctx = ctx, cancel = cancel, done, previous] {
    struct Finish {
      CancelFunc cancel;
      std::shared_ptr<Signal> done;
      ~Finish() {
        cancel();
        done->Fire();
      }
    } finish{cancel, done};
    if (previous) previous->Wait(Context::Background());  // one socket client run at a time
    if (inventory_->waitListed(ctx)) return;
    Error err = socket_->Run(ctx, *this);
    if (!err.Is(ws::ErrTokenRejected())) return;
    {
      std::lock_guard lock(mu_);
      if (socketDone_ != done) return;  // a newer socket task took over
      signIn_.error = kTokenRejectedText;
    }
    log::Warn("agent token rejected, signing out");
    if (Error e = SignOut()) log::Error("sign out failed", {{"err", e}});
  });
}

bool App::Connected() const { return socket_->Connected(); }

void App::forward(const printer::ChangeStream& changes) {
  while (auto change = changes->Pop(Context::Background())) {
    inventory_->applyChange(change->Printers, change->Removed);
    if (!Store->Credentials()) continue;
    protocol::Printers msg;
    msg.Upsert = Inventory::toInfo(change->Printers);
    msg.Removed = change->Removed;
    if (Error err = socket_->Send(protocol::kTypePrinters, msg)) {
      log::Warn("printer changes not sent, hello will carry them", {{"err", err}});
    }
  }
}

std::vector<PrinterView> App::Printers() { return inventory_->Printers(); }

Error App::UpdatePrinter(const protocol::PrinterUpdate& update) {
  if (!socket_->Connected())
    return Error::New("not connected to Larkspire, try again once connected");
  return socket_->Send(protocol::kTypePrinterUpdate, update);
}

}  // namespace larkspire::app

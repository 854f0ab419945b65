// Signing the computer in (device code, approval, registration, stored credentials, then
// the socket) and out (sign-in and socket stopped, settings and credentials dropped).
#include "app/app.h"
#include "buildinfo/buildinfo.h"

namespace larkspire::app {

Error App::StartSignIn() {
  if (Store->Credentials()) return Error::New("already signed in");
  auto [ctx, cancel] = WithCancel(RunContext());
  {
    std::lock_guard lock(mu_);
    // Only one sign-in runs at a time. The state reset and the cancel function are published under
    // the same lock, so a SignOut can stop this attempt from here on.
    if (signIn_.signing_in) return Error::New("sign-in already in progress");
    signIn_ = {true, std::nullopt, ""};
    cancelSignIn_ = cancel;
  }
  auto code = signin_->Start(ctx);
  if (!code) {
    // The new scope is ended and the state is reset before the error is returned, so a later
    // StartSignIn is not refused as already in progress.
    cancel();
    finishSignIn(code.error());
    return code.error();
  }
  {
    std::lock_guard lock(mu_);
    signIn_.pending = *code;
  }
  // Polling and registration run on a task of their own. The caller returns at once, and the code
  // is already visible through signInState().
  signinTasks_.Go([this, ctx = ctx, cancel = cancel, code = *code] {
    Error err = register_(ctx, code);
    finishSignIn(err);
    // The socket starts only after a successful registration whose scope was not ended by SignOut.
    if (!err && !ctx.Done()) {
      log::Info("signed in");
      startSocket();
    }
    // Ending the scope here also unlinks it from RunContext's children.
    cancel();
  });
  return {};
}

Error App::register_(const Context& ctx, const signin::DeviceCode& code) {
  auto access = signin_->Poll(ctx, code);
  if (!access) return access.error();
  const SystemFacts& facts = system();
  auto reg = signin_->Register(ctx, *access,
                               {code.UserCode, facts.host, buildinfo::kOS, facts.os_version,
                                buildinfo::kArch, facts.hardware_id, Version});
  if (!reg) return reg.error();
  // The check, the drain and the store all happen under credMu_. SignOut cancels ctx before it
  // takes credMu_, so it either stops this registration at the check or clears what was stored
  // here.
  std::lock_guard lock(credMu_);
  // A sign-out during the registration call must not be undone.
  if (ctx.Done()) return ctx.Err();
  socket_->Drain();
  if (Error err =
          Store->SetCredentials({reg->ComputerID, reg->AgentToken, reg->OrganizationName})) {
    return err.Wrap("store credentials");
  }
  return {};
}

void App::finishSignIn(const Error& result) {
  // A cancelled sign-in is neither logged nor shown as an error.
  const bool failed = result && !result.Is(errors::Canceled());
  if (failed) log::Warn("sign-in failed", {{"err", result}});
  std::lock_guard lock(mu_);
  signIn_.signing_in = false;
  signIn_.pending.reset();
  cancelSignIn_ = CancelFunc();
  if (failed) signIn_.error = result.message();
}

Error App::SignOut() {
  {
    std::lock_guard lock(mu_);
    // Calling a default-constructed CancelFunc does nothing, so this is harmless when no sign-in
    // or socket task is running.
    cancelSignIn_();
    stopSocket_();
    stopSocket_ = CancelFunc();
  }
  inventory_->clearSettings();
  socket_->Drain();
  std::lock_guard lock(credMu_);
  return Store->ClearCredentials();
}

App::SignInState App::signInState() {
  std::lock_guard lock(mu_);
  return signIn_;
}

}  // namespace larkspire::app

// What each frame from the service does: one table from type word to action, each
// payload decoded into its record first.
#include "app/app.h"

#include "base/memory.h"
#include "protocol/codec.h"

namespace larkspire::app {

// One instance per frame type in Handle's table: Data<T> decodes the payload, and on failure the
// frame's type word and the error are logged and the action never runs, so actions only ever
// receive a decoded record.
template <class T, void (App::*Action)(const T&)>
void App::decoded(const protocol::Frame& frame) {
  auto record = protocol::Data<T>(frame);
  if (!record) {
    log::Warn("bad " + frame.T + " frame", {{"err", record.error()}});
    return;
  }
  (this->*Action)(*record);
}

// The context is unused here; work that must outlive the connection takes RunContext instead. The
// static table is scanned in order with the first matching type word winning, and an unknown type
// is only logged at debug level and otherwise ignored.
void App::Handle(const Context&, const protocol::Frame& frame) {
  using Route = std::pair<std::string_view, void (App::*)(const protocol::Frame&)>;
  static constexpr Route kRoutes[] = {
      {protocol::kTypeHelloOK, &App::decoded<protocol::HelloOK, &App::helloOK>},
      {protocol::kTypeJobCancel, &App::decoded<protocol::JobCancel, &App::cancelJob>},
      {protocol::kTypeAgentUpdate, &App::decoded<protocol::AgentUpdate, &App::requestUpdate>},
      {protocol::kTypeJobDispatch, &App::decoded<protocol::JobDispatch, &App::dispatchJob>},
      {protocol::kTypeTokenRotate, &App::decoded<protocol::TokenRotate, &App::rotateToken>},
      {protocol::kTypePrinterConfig, &App::decoded<protocol::PrinterConfig, &App::replaceSettings>},
  };
  for (const auto& [type, route] : kRoutes) {
    if (frame.T == type) return (this->*route)(frame);
  }
  log::Debug("ignored frame", {{"type", frame.T}});
}

// The organization name is written only when signed in and it differs from the stored one, so an
// unchanged name costs no store write; credMu_ keeps this read-modify-write from interleaving with
// rotateToken's. A failed write is logged and the hook still runs.
void App::helloOK(const protocol::HelloOK& ok) {
  {
    std::lock_guard lock(credMu_);
    auto creds = Store->Credentials();
    if (creds && creds->OrganizationName != ok.OrganizationName) {
      creds->OrganizationName = ok.OrganizationName;
      if (Error err = Store->SetCredentials(*creds)) {
        log::Warn("organization name not stored", {{"err", err}});
      }
    }
  }
  if (onHelloOK_) onHelloOK_();
}

void App::cancelJob(const protocol::JobCancel& cancel) { runner_->Cancel(cancel.JobID); }

// The dispatch record is captured by copy, since the frame it was decoded from is gone once Handle
// returns.
void App::dispatchJob(const protocol::JobDispatch& dispatch) {
  // On its own task and with the run context: the job outlives this connection.
  jobs_.Go([this, ctx = RunContext(), dispatch] {
    runner_->Dispatch(ctx, dispatch);
    ReleaseFreeMemory();  // the job's buffers are gone; the agent may now idle for hours
  });
}

void App::replaceSettings(const protocol::PrinterConfig& config) {
  inventory_->setSettings(config.Printers);
}

// The new token is stored before token.rotated is sent, so a failed store sends no
// acknowledgement, and without credentials the rotation is dropped silently. The store runs under
// credMu_, while the send happens after the lock is released; a failed send is only logged.
void App::rotateToken(const protocol::TokenRotate& rotate) {
  Error stored;
  {
    std::lock_guard lock(credMu_);
    auto creds = Store->Credentials();
    if (!creds) return;
    creds->AgentToken = rotate.Token;
    stored = Store->SetCredentials(*creds);
  }
  if (stored) {
    log::Error("rotated agent token not stored", {{"token_id", rotate.TokenID}, {"err", stored}});
    return;
  }
  if (Error err =
          socket_->Send(protocol::kTypeTokenRotated, protocol::TokenRotated{rotate.TokenID})) {
    log::Warn("token.rotated not sent", {{"token_id", rotate.TokenID}, {"err", err}});
    return;
  }
  log::Info("agent token rotated", {{"token_id", rotate.TokenID}});
}

// Without an updates callback the request is only logged; with one, the callback runs before the
// log line.
void App::requestUpdate(const protocol::AgentUpdate& update) {
  if (updates_) {
    updates_(update);
    log::Info("agent update available, checking",
              {{"version", update.Version}, {"force", update.Force}});
  } else {
    log::Info("agent update available, but updates are disabled in this build",
              {{"version", update.Version}});
  }
}

// An empty string when no credentials are stored.
std::string App::Token() {
  auto creds = Store->Credentials();
  return creds ? creds->AgentToken : std::string();
}

}  // namespace larkspire::app

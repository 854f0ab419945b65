/*
 * Maps an action name onto the Service's methods and wraps any failure with that action and the
 * display name; the prompt runner starts, waits for interruption, then stops.
 */
#include "base/text.h"
#include "svc/service.h"

namespace larkspire::svc {

Error Control(Service& service, const ServiceConfig& config, std::string_view action) {
  Error err;
  if (action == "start") {
    err = service.Start();
  } else if (action == "stop") {
    err = service.Stop();
  } else if (action == "restart") {
    err = service.Stop();
    // A failed stop ends the restart, so Start is not tried.
    if (!err) err = service.Start();
  } else if (action == "install") {
    err = service.Install();
  } else if (action == "uninstall") {
    err = service.Uninstall();
  } else {
    return Error::New(Str("Unknown action ", action));
  }
  return err.Wrap(Str("Failed to ", action, " ", config.DisplayName));
}

const Error& ErrNotInstalled() {
  static const Error sentinel = Error::Sentinel("the service is not installed");
  return sentinel;
}

Error RunAtPrompt(Runnable& program, const Context& interrupted) {
  // A failed start returns at once, without waiting for the interruption.
  if (Error err = program.Start()) return err;
  interrupted.Wait();
  return program.Stop();
}

}  // namespace larkspire::svc

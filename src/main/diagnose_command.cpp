/*
 * Runs the diagnose checks against an environment built from build constants, the caller's CA
 * file, the shared hint and socket URL helpers, the listing backend and the executable's folder.
 * It prints the findings as text or JSON and returns their exit status. The service state is read
 * through a wrapper made for the data directory with deps.newService.
 */
#include "main/diagnose_command.h"

#include "app/app.h"
#include "base/file.h"
#include "buildinfo/buildinfo.h"
#include "diagnose/checks.h"
#include "main/print_backend.h"
#include "main/process_facts.h"
#include "svc/program.h"

namespace larkspire::cli {

int diagnoseCommand(const std::string& data_dir, bool json, std::ostream& out,
                    const DiagnoseDeps& deps) {
  auto exe = ExecutablePath();
  diagnose::Env env{
      .data_dir = data_dir,
      .version = buildinfo::kVersion,
      .update_base = buildinfo::kUpdateBaseURL,
      .update_ca = buildinfo::kUpdateCAFile,
      .ca_file = deps.ca_file,
      .hint = Hint,
      .socket_url = app::App::socketURL,
      .service_state = [data_dir, make = deps.newService]() -> Result<svc::State> {
        // Status only: the program is never run.
        svc::Program program({});
        // A registration that cannot be built, such as a data directory whose absolute path fails,
        // becomes the check's error instead of ending the command.
        auto service = newService(data_dir, &program, make);
        if (!service) return service.error();
        return (*service)->Status();
      },
      .backend = newListingBackend,
      .exe_dir = exe ? PathString(U8Path(*exe).parent_path()) : "",
  };
  auto findings = diagnose::RunChecks(Context::Background(), diagnose::Checks(env));
  if (json) {
    diagnose::WriteJSON(out, findings);
  } else {
    diagnose::WriteText(out, findings);
  }
  return diagnose::ExitStatus(findings);
}

}  // namespace larkspire::cli

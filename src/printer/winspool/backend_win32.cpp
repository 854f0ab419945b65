#include "printer/winspool/backend.h"

#include "base/file.h"
#include "config/datadir.h"
#include "printer/winspool/settings_dir.h"
#include "printer/winspool/sys_api.h"
#include "trust/trust.h"

namespace larkspire::printer::winspool {

namespace {

// sysAPI together with the spooler it calls.
class systemAPI : public sysAPI {
 public:
  explicit systemAPI(std::unique_ptr<spooler> calls) : sysAPI(*calls), calls_(std::move(calls)) {}

 private:
  std::unique_ptr<spooler> calls_;
};

}  // namespace

Result<std::unique_ptr<printer::Backend>> NewBackend(const std::string& data_dir,
                                                     const std::string& exe_dir) {
  // Made afresh at every start, so that nothing another account left or linked there
  // survives into the folder the PDF program reads its settings from.
  const std::string settings = PathString(config::DataLayout(data_dir).SumatraDir());
  if (Error err = secureDir(settings)) return err.Wrap("SumatraPDF settings dir");
  // It runs as LocalSystem: a program that anyone else could replace would run anything
  // they like as the system. Under Wine every file is the Wine user's, so the check
  // refuses there too; the tests hand the runner a check of their own.
  std::shared_ptr<trust::TrustSystem> files = trust::systemTrust();
  auto pdf = std::make_shared<SumatraRunner>(SumatraRunner::Options{
      .Exe = exe_dir.empty() ? "" : PathString(U8Path(exe_dir) / "SumatraPDF.exe"),
      .AppData = settings,
      .CheckProgram = [files](const std::string& exe) { return trust::checkProgram(*files, exe); },
  });
  return std::unique_ptr<printer::Backend>(std::make_unique<Backend>(
      Backend::Options{.API = std::make_shared<systemAPI>(SystemSpooler()),
                       .PDF = std::move(pdf),
                       .Notifications = NewSpoolerNotifier}));
}

std::unique_ptr<printer::Backend> NewListingBackend() {
  return std::make_unique<Backend>(
      Backend::Options{.API = std::make_shared<systemAPI>(SystemSpooler())});
}

}  // namespace larkspire::printer::winspool

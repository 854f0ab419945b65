#include "printer/winspool/backend.h"

#include "base/file.h"
#include "printer/winspool/sys_api.h"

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
  auto pdf = std::make_shared<SumatraRunner>(SumatraRunner::Options{
      .Exe = exe_dir.empty() ? "" : PathString(U8Path(exe_dir) / "SumatraPDF.exe"),
      .AppData = PathString(U8Path(data_dir) / "sumatra"),
  });
  return std::unique_ptr<printer::Backend>(std::make_unique<Backend>(Backend::Options{
      .API = std::make_shared<systemAPI>(SystemSpooler()), .PDF = std::move(pdf)}));
}

}  // namespace larkspire::printer::winspool

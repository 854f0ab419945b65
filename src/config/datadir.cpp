/*
 * Builds every path under the data directory from one root converted from UTF-8, and creates the
 * private temporary folder.
 */
#include "config/datadir.h"

#include "base/file.h"

namespace larkspire::config {

DataLayout::DataLayout(std::string_view root) : root_(U8Path(root)) {}

fs::path DataLayout::ConfigFile() const { return root_ / "config.json"; }
fs::path DataLayout::LedgerFile() const { return root_ / "agent.db"; }
fs::path DataLayout::LogFile() const { return root_ / "agent.log"; }
fs::path DataLayout::OpenCodeFile() const { return root_ / "ui-token"; }
fs::path DataLayout::UpdateStateFile() const { return root_ / "update-state.json"; }
fs::path DataLayout::SumatraDir() const { return root_ / "sumatra"; }
fs::path DataLayout::TmpDir() const { return root_ / "tmp"; }
fs::path DataLayout::UpdateStagingDir() const { return TmpDir() / "update"; }

Error DataLayout::CreateTmpDir() const {
  const fs::path tmp = TmpDir();
  std::error_code ec;
  fs::create_directories(tmp, ec);
  // Permissions are set only after creation succeeds and replace any existing bits, so a folder
  // that already existed is narrowed to owner-only too; either failure reports as "create temp
  // dir".
  if (!ec) fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return FileError("create temp dir", ec);
  return {};
}

}  // namespace larkspire::config

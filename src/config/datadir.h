// The data directory's layout: the one place that names the files and folders the agent
// keeps there (settings, ledger, log, open code, update state, the PDF program's settings,
// temporary files), and the creation of its private temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace larkspire::config {

class DataLayout {
 public:
  // `root` in UTF-8, as the command line and Config carry it.
  explicit DataLayout(std::string_view root);

  const std::filesystem::path& Root() const { return root_; }

  std::filesystem::path ConfigFile() const;        // "config.json"
  std::filesystem::path LedgerFile() const;        // "agent.db"
  std::filesystem::path LogFile() const;           // "agent.log", rotated copies beside it
  std::filesystem::path OpenCodeFile() const;      // "ui-token"
  std::filesystem::path UpdateStateFile() const;   // "update-state.json"
  std::filesystem::path SumatraDir() const;        // "sumatra": SumatraPDF's settings
  std::filesystem::path TmpDir() const;            // "tmp": job documents, update downloads
  std::filesystem::path UpdateStagingDir() const;  // "update" inside TmpDir

  // Creates TmpDir if missing and makes it owner-only (0700); "create temp dir: %w".
  Error CreateTmpDir() const;

 private:
  std::filesystem::path root_;
};

}  // namespace larkspire::config

// An in-memory file system with Windows owners and access lists, for the trust checks:
// paths compare without regard to case, renames move a folder's content, and each
// operation can be made to fail or to let "another program" act in between.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "trust/trust.h"

namespace larkspire::trust {

inline constexpr char kUsersSID[] = "S-1-5-32-545";
inline constexpr char kUserSID[] = "S-1-5-21-1-2-3-1001";
inline constexpr std::uint32_t kFullAccess = 0x1F01FF;
inline constexpr std::uint32_t kReadExecute = 0x1200A9;
inline constexpr std::uint32_t kModify = 0x1301BF;

// What a fresh folder of the data directory's descriptor carries.
inline std::vector<aceInfo> ProtectedACEs() {
  return {{kAccessAllowedAce, 0x03, kFullAccess, std::string(kSystemSID)},
          {kAccessAllowedAce, 0x03, kFullAccess, std::string(kAdministratorsSID)}};
}

// A folder as Program Files has it: TrustedInstaller and SYSTEM change, Users read.
inline fileFacts TrustedFolder() {
  return {.Owner = std::string(kTrustedInstallerSID),
          .Attributes = kAttributeDirectory,
          .ACEs = {{kAccessAllowedAce, 0, kFullAccess, std::string(kTrustedInstallerSID)},
                   {kAccessAllowedAce, 0x0B, 0x10000000, std::string(kCreatorOwnerSID)},
                   {kAccessAllowedAce, 0x03, kFullAccess, std::string(kSystemSID)},
                   {kAccessAllowedAce, 0x03, kReadExecute, kUsersSID}}};
}

inline fileFacts TrustedFile() {
  fileFacts f = TrustedFolder();
  f.Attributes = 0x20;  // archive
  return f;
}

class FakeTrust : public TrustSystem {
 public:
  struct Entry {
    std::string path;  // as created
    fileFacts facts;
  };

  Result<std::string> exe = std::string("C:\\Program Files\\Larkspire\\larkspire-agent.exe");
  std::map<KnownFolder, Result<std::string>> known{
      {KnownFolder::ProgramFiles, std::string("C:\\Program Files")},
      {KnownFolder::ProgramFilesX86, std::string("C:\\Program Files (x86)")},
      {KnownFolder::ProgramData, std::string("C:\\ProgramData")}};
  std::string cwd = "C:\\Users\\me";
  SystemTime now = SystemTime{} + std::chrono::seconds(1700000000);
  Error create_error;  // for a new folder
  Error rename_error;
  Error open_error;  // of OpenSecured
  Error set_error;   // of SetSecurity
  // Another program acting after a move aside (`from` is free again) or after the
  // folder was opened for its reset.
  std::function<void(const std::string& from)> after_rename;
  std::function<void(const std::string& path)> after_open;
  std::vector<std::string> secured;  // folders whose security was set, in order
  std::vector<std::string> parsed;   // descriptor texts given to ParseDescriptor

  FakeTrust() {
    Add("C:\\Program Files", TrustedFolder());
    Add("C:\\Program Files\\Larkspire", TrustedFolder());
    Add("C:\\Program Files\\Larkspire\\larkspire-agent.exe", TrustedFile());
    Add("C:\\ProgramData", TrustedFolder());
  }

  void Add(const std::string& path, fileFacts facts) {
    entries_[ToLower(path)] = {path, std::move(facts)};
  }
  Entry* Find(const std::string& path) {
    auto it = entries_.find(ToLower(path));
    return it == entries_.end() ? nullptr : &it->second;
  }

  Result<std::string> ExecutablePath() override { return exe; }
  Result<std::string> KnownFolderPath(KnownFolder folder) override { return known.at(folder); }
  Result<std::string> Absolute(const std::string& path) override {
    if (path.size() >= 2 && path[1] == ':') return path;
    return cwd + "\\" + path;
  }
  Result<fileFacts> Inspect(const std::string& path) override {
    if (Entry* e = Find(path)) return e->facts;
    return errors::NotFound().WrapAs("The system cannot find the file specified");
  }
  Result<std::unique_ptr<Descriptor>> ParseDescriptor(std::string_view sddl) override {
    parsed.emplace_back(sddl);
    return std::make_unique<Descriptor>();
  }
  Error CreateFolder(const std::string& path, const Descriptor&) override {
    if (Find(path))
      return AlreadyExists().WrapAs("Cannot create a file when that file already exists");
    if (create_error) return create_error;
    Add(path, {.Owner = std::string(kAdministratorsSID),
               .Attributes = kAttributeDirectory,
               .ACEs = ProtectedACEs()});
    return {};
  }
  Result<std::unique_ptr<SecuredFolder>> OpenSecured(const std::string& path) override {
    if (open_error) return open_error;
    if (!Find(path)) return errors::NotFound().WrapAs("The system cannot find the file specified");
    if (after_open) after_open(path);
    return std::unique_ptr<SecuredFolder>(new Folder(*this, path));
  }
  Result<std::vector<std::string>> List(const std::string& path) override {
    const std::string prefix = ToLower(path) + "\\";
    std::vector<std::string> names;
    // Reverse order: the caller must not rely on the listing's order.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const std::string& key = it->first;
      if (key.starts_with(prefix) && key.find('\\', prefix.size()) == std::string::npos) {
        names.push_back(it->second.path.substr(prefix.size()));
      }
    }
    return names;
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (rename_error) return rename_error;
    const std::string key = ToLower(from);
    std::map<std::string, Entry> moved;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == key || it->first.starts_with(key + "\\")) {
        Entry e = it->second;
        e.path = to + e.path.substr(from.size());
        moved[ToLower(e.path)] = std::move(e);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.merge(moved);
    if (after_rename) after_rename(from);
    return {};
  }
  SystemTime Now() override { return now; }

 private:
  class Folder : public SecuredFolder {
   public:
    Folder(FakeTrust& fake, std::string path) : fake_(fake), path_(std::move(path)) {}
    Result<fileFacts> Facts() override { return fake_.Inspect(path_); }
    Error SetSecurity(const Descriptor&) override {
      if (fake_.set_error) return fake_.set_error;
      Entry* e = fake_.Find(path_);
      e->facts.Owner = kAdministratorsSID;
      e->facts.ACEs = ProtectedACEs();
      fake_.secured.push_back(path_);
      return {};
    }

   private:
    FakeTrust& fake_;
    std::string path_;
  };

  std::map<std::string, Entry> entries_;  // by lower-cased path
};

}  // namespace larkspire::trust

/*
 * Runs the Windows install checks through a TrustSystem, so every file and security call goes
 * through one interface. prepareInstallOn checks the executable's folder chain, places the data
 * directory directly inside ProgramData, then hands it to secureDataDir. secureDataDir parses the
 * protected descriptor once and gives secureWithAttempts lambdas that create, adopt, reset or
 * rename the folder. An existing folder is checked by path in adoptable, then again through the
 * opened handle in resetDataDir before its security changes and its content is walked.
 */
#include "svc/folder_trust.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"

namespace larkspire::svc {

namespace {

// " <suffix>" after the cause's text, the cause kept inspectable.
Error wrapBefore(const Error& cause, std::string_view prefix, std::string_view suffix) {
  return cause.WrapAs(Str(prefix, cause.message(), suffix));
}

// Everything below `dir`, in lexical order of names, each folder before its content. A
// link is refused by the check before anything could be read through it.
Error walkContent(TrustSystem& sys, const std::string& dir) {
  auto names = sys.List(dir);
  if (!names) return names.error().Wrap(dir);
  // Sorting fixes the order of visits, so repeated runs over the same content report the same
  // first refusal.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = dir + "\\" + name;
    auto facts = inspect(sys, path);
    // Content is checked with true as the second argument, the folder itself (adoptable,
    // resetDataDir) with false; a failed inspect is reported like a refusal.
    Error err = facts ? checkTrusted(path, true, *facts) : facts.error();
    if (err) return wrapBefore(err, "", ". Remove the folder and run install again");
    // Reached only when err is empty, so facts holds a value; recursion enters a subfolder only
    // after it passed the check.
    if (facts->Folder()) {
      if (Error below = walkContent(sys, path)) return below;
    }
  }
  return {};
}

}  // namespace

Error adoptable(TrustSystem& sys, const std::string& path) {
  auto facts = inspect(sys, path);
  if (!facts) return facts.error();
  if (!facts->Folder()) return Error::New(path + " is not a folder");
  return checkTrusted(path, false, *facts);
}

Error resetDataDir(TrustSystem& sys, const std::string& path, const Descriptor& descriptor) {
  auto folder = sys.OpenSecured(path);
  // A folder that cannot be opened is refused like an unsafe one, with the same advice to remove
  // it.
  if (!folder) return wrapBefore(folder.error(), "open: ", ". Remove it and run install again");
  // The same object again, through the handle whose security is about to change: the
  // path may have been swapped since adoptable looked at it.
  auto facts = (*folder)->Facts();
  Error err = !facts             ? facts.error()
              : !facts->Folder() ? Error::New(path + " is not a folder")
                                 : checkTrusted(path, false, *facts);
  if (err) return wrapBefore(err, "", ". Remove it and run install again");
  // Only the folder's own descriptor is set; its content is checked by walkContent, not changed.
  if (Error set = (*folder)->SetSecurity(descriptor)) return set.Wrap("set permissions");
  return walkContent(sys, path);
}

Error secureWithAttempts(const std::string& path, const DataDirSteps& steps, std::ostream& out) {
  // Each round is create, then on AlreadyExists either adopt and reset, or rename aside and go
  // round again; any other create error ends the loop.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Error created = steps.create();
    if (!created) return {};
    if (!created.Is(AlreadyExists())) return created;
    Error reason = steps.adoptable();
    // Once adoptable succeeds, reset's result is final, whether it succeeds or fails.
    if (!reason) return steps.reset();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(steps.now().time_since_epoch()).count();
    // E.g. path C:\ProgramData\Larkspire at 42 seconds past the epoch gives
    // C:\ProgramData\Larkspire.untrusted-42.
    const std::string aside = Str(path, ".untrusted-", seconds);
    if (Error moved = steps.move_aside(aside)) {
      // Keeps reason as the inspectable cause while the text gives both why the folder was unsafe
      // and why the rename failed.
      return reason.WrapAs(Str("it is not safe to use (", reason.message(),
                               ") and could not be moved aside (", moved.message(),
                               "). Remove it and run install again"));
    }
    out << "Moved " << path << " aside to " << aside
        << ", because it was not safe to use: " << reason.message() << "\n";
  }
  // Reached after three moves aside in a row, each followed by another AlreadyExists.
  return Error::New("it keeps being recreated by another program. Remove it and run install again");
}

Error secureDataDir(TrustSystem& sys, const std::string& path, std::ostream& out) {
  auto descriptor = sys.ParseDescriptor(kDataDirSDDL);
  if (!descriptor) return descriptor.error();
  // The lambdas capture d and sys by reference; they run only inside secureWithAttempts, while
  // descriptor is still alive.
  const Descriptor& d = **descriptor;
  return secureWithAttempts(
      path,
      {.create = [&] { return sys.CreateFolder(path, d); },
       .adoptable = [&] { return adoptable(sys, path); },
       .reset = [&] { return resetDataDir(sys, path, d); },
       .move_aside = [&](const std::string& to) { return sys.Rename(path, to); },
       .now = [&] { return sys.Now(); }},
      out);
}

Result<std::string> placeDataDir(TrustSystem& sys, const std::string& data_dir) {
  auto program_data = sys.KnownFolderPath(KnownFolder::ProgramData);
  if (!program_data) return program_data.error().Wrap("find ProgramData");
  auto absolute = sys.Absolute(data_dir);
  if (!absolute) return absolute.error();
  // Accepted only when winPrefix reports exactly 1, the case the message calls a folder directly
  // inside ProgramData.
  if (trust::winPrefix(*absolute, *program_data) != std::optional<std::size_t>(1)) {
    return Error::New(Str("refusing to install: data dir ", *absolute,
                          " must be a folder directly inside ", *program_data,
                          ", such as the default ", *program_data, "\\Larkspire"));
  }
  // Cleaned (separators, trailing backslash) so that the names built on it are sound.
  return trust::winJoin(*trust::winParts(*absolute));
}

Result<std::string> prepareInstallOn(TrustSystem& sys, const std::string& data_dir,
                                     std::ostream& out) {
  auto exe = sys.ExecutablePath();
  if (!exe) return exe.error();
  auto chain = trust::programChain(sys, *exe);
  // Only the not-under-Program-Files refusal gets the relocation advice; any other chain error is
  // returned as it is below.
  if (!chain && chain.error().Is(trust::NotUnderProgramFiles())) {
    const auto program_files = sys.KnownFolderPath(KnownFolder::ProgramFiles);
    return Error::New(Str("refusing to install: ", chain.error().message(),
                          ".\nThe service runs as LocalSystem, so its binary must be where only "
                          "administrators can write. Install with the Larkspire installer, or "
                          "copy it to ",
                          *program_files, "\\Larkspire\\larkspire-agent.exe",
                          " and run install from there"));
  }
  if (!chain) return chain.error();
  if (Error err = trust::checkChain(sys, *chain, false)) {
    return wrapBefore(err, "refusing to install: ",
                      ".\nThe service runs as LocalSystem, so only SYSTEM, Administrators and "
                      "TrustedInstaller may be able to change its binary and the folders above "
                      "it. Reinstall with the Larkspire installer");
  }
  auto dir = placeDataDir(sys, data_dir);
  if (!dir) return dir.error();
  // Runs only after the executable passed, so no data folder is created or moved for a refused
  // binary.
  if (Error err = secureDataDir(sys, *dir, out)) {
    return err.Wrap(Str("refusing to install: data dir ", *dir));
  }
  return *exe;
}

}  // namespace larkspire::svc

/*
 * Checks that a program file, and every folder from it up to Program Files, is owned by SYSTEM,
 * Administrators or TrustedInstaller and lets no other account change it. checkProgram gets that
 * chain from programChain, which tries the 64-bit and then the x86 Program Files folder as bases.
 * checkChain then inspects each path through the TrustSystem and judges its facts with
 * checkTrusted, stopping at the first failure.
 */
#include "trust/trust.h"

#include <algorithm>

#include "base/text.h"

namespace larkspire::trust {

namespace {

bool trustedSID(std::string_view sid) {
  return sid == kSystemSID || sid == kAdministratorsSID || sid == kTrustedInstallerSID;
}

std::string joinWin(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out;
}

}  // namespace

// Splits on either slash after dropping trailing separators; an empty component (an empty path, a
// leading or doubled separator), "." or ".." gives nullopt, so no accepted path can step out of a
// base.
std::optional<std::vector<std::string>> winParts(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  while (!p.empty() && p.back() == '\\') p.pop_back();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = p.find('\\', start);
    std::string component =
        p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    parts.push_back(std::move(component));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Counts the components path has beyond base, compared case-insensitively; nullopt unless path is
// strictly longer and starts with every component of base. For C:\Program Files\Lark\a.exe under
// C:\Program Files it is 2.
std::optional<std::size_t> winPrefix(std::string_view path, std::string_view base) {
  const auto p = winParts(path);
  const auto b = winParts(base);
  if (!p || !b || b->size() >= p->size()) return std::nullopt;
  for (std::size_t i = 0; i < b->size(); ++i) {
    if (!EqualFold((*b)[i], (*p)[i])) return std::nullopt;
  }
  return p->size() - b->size();
}

std::string winJoin(const std::vector<std::string>& parts) { return joinWin(parts, parts.size()); }

// Longest first, spelled as in path and ending at base itself: for the example above,
// ...\Lark\a.exe, then ...\Lark, then C:\Program Files. Empty when path is not under base.
std::vector<std::string> winAncestors(std::string_view path, std::string_view base) {
  const auto extra = winPrefix(path, base);
  if (!extra) return {};
  const auto parts = *winParts(path);
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= *extra; ++i) out.push_back(joinWin(parts, parts.size() - i));
  return out;
}

Error checkTrusted(const std::string& path, bool check_links, const fileFacts& facts) {
  if (!trustedSID(facts.Owner)) {
    return Error::New(Str(path, " is owned by ", facts.Owner,
                          ", not SYSTEM, Administrators or TrustedInstaller"));
  }
  if ((facts.Attributes & kAttributeReparsePoint) != 0) return Error::New(path + " is a link");
  if (check_links && !facts.Folder() && facts.Links >= 2) {
    return Error::New(Str(path, " has ", facts.Links, " hard links"));
  }
  if (facts.NoDACL) return Error::New(path + " has no access list, so everyone can change it");
  for (const aceInfo& ace : facts.ACEs) {
    const bool examined = ace.Type == kAccessAllowedAce || ace.Type == kAccessAllowedObjectAce ||
                          ace.Type == kAccessAllowedCallbackAce ||
                          ace.Type == kAccessAllowedCallbackObjectAce;
    // Only allow entries that apply to this object and whose mask has a bit of kChangeMask can let
    // someone change it.
    if (!examined || (ace.Flags & kInheritOnlyAce) != 0 || (ace.Mask & kChangeMask) == 0) continue;
    // An allow entry with no SID grants changes to an account that cannot be checked, so it fails
    // instead of being skipped.
    if (ace.SID.empty()) {
      return Error::New(path + " has an unsupported access entry that grants changes");
    }
    if (trustedSID(ace.SID) || (ace.SID == kCreatorOwnerSID && facts.Folder())) continue;
    return Error::New(Str(path, " lets ", ace.SID, " change it"));
  }
  return {};
}

const Error& AlreadyExists() {
  static const Error e = Error::Sentinel("already exists");
  return e;
}

Result<fileFacts> inspect(TrustSystem& sys, const std::string& path) {
  auto facts = sys.Inspect(path);
  if (!facts) return facts.error().Wrap(path);
  return facts;
}

const Error& NotUnderProgramFiles() {
  static const Error e = Error::Sentinel("not under Program Files");
  return e;
}

Result<std::vector<std::string>> programChain(TrustSystem& sys, const std::string& path) {
  auto program_files = sys.KnownFolderPath(KnownFolder::ProgramFiles);
  if (!program_files) return program_files.error().Wrap("find Program Files");
  std::vector<std::string> bases{*program_files};
  // A failed x86 lookup is ignored, and a folder equal to the 64-bit one is not checked twice.
  if (auto x86 = sys.KnownFolderPath(KnownFolder::ProgramFilesX86); x86 && *x86 != *program_files) {
    bases.push_back(*x86);
  }
  for (const std::string& base : bases) {
    if (auto chain = winAncestors(path, base); !chain.empty()) return chain;
  }
  // Callers can match the NotUnderProgramFiles sentinel; the message names only the 64-bit folder.
  return NotUnderProgramFiles().WrapAs(Str(path, " is not under ", *program_files));
}

Error checkChain(TrustSystem& sys, const std::vector<std::string>& chain, bool check_links) {
  for (const std::string& at : chain) {
    auto facts = inspect(sys, at);
    if (!facts) return facts.error();
    // A folder's link count is its subfolders'.
    if (Error err = checkTrusted(at, check_links && at == chain.front(), *facts)) return err;
  }
  return {};
}

Error checkProgram(TrustSystem& sys, const std::string& path) {
  auto chain = programChain(sys, path);
  if (!chain) return chain.error();
  return checkChain(sys, *chain, true);
}

}  // namespace larkspire::trust

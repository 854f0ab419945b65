/*
 * Decides at each start whether a freshly installed release keeps running. Boot, inside one Store
 * update, counts starts of an unproven target and restores the backup past kMaxBootAttempts, while
 * MarkHealthy and HealthyAfter set Healthy so that counting stops.
 */
#include "update/boot.h"

#include "base/file.h"
#include "update/replace.h"

namespace larkspire::update {

BootResult Boot(Store& store, std::string_view running, const RestoreFunc& restore) {
  bool rolled_back = false;
  Error err = store.Update([&](State& s) -> Error {
    // Nothing is pending or the target is already proven, so ErrNoChange leaves the state
    // unwritten.
    if (s.TargetVersion.empty() || s.Healthy) return ErrNoChange();
    if (s.TargetVersion != running) {
      // The replacement never took effect: nothing of the target ran.
      s.TargetVersion.clear();
      return {};
    }
    // With kMaxBootAttempts at 2, the first and second starts are only counted; the third reaches
    // the restore, using the BackupPath that Install recorded.
    if (++s.BootAttempts <= kMaxBootAttempts) return {};
    if (Error failed = restore(U8Path(s.BackupPath))) return failed.Wrap("rollback");
    rolled_back = true;
    // The rolled-back version goes to the skip list and the target and count are reset, so later
    // starts change nothing.
    addSkipVersion(s, std::move(s.TargetVersion));
    s.TargetVersion.clear();
    s.BootAttempts = 0;
    return {};
  });
  // The previous executable is already back in place even though saving the state failed.
  if (rolled_back && err) {
    err = err.Wrap("previous binary restored but the update state was not saved");
  }
  return {rolled_back, err};
}

std::function<Error(State&)> MarkHealthy(std::string running) {
  return [running = std::move(running)](State& s) -> Error {
    if (s.TargetVersion != running || s.Healthy) return ErrNoChange();
    s.Healthy = true;
    return {};
  };
}

Error HealthyAfter(const Context& ctx, Store& store, const std::string& running, Duration after,
                   const Clock& clock) {
  if (!clock.Sleep(ctx, after)) return ctx.Err();
  return store.Update(MarkHealthy(running));
}

RestoreFunc RestoreFrom(std::filesystem::path exe, FileOps& ops) {
  return [exe = std::move(exe), &ops](const std::filesystem::path& backup) -> Error {
    auto content = ReadFile(backup);
    if (!content) return content.error();
    return ReplaceExecutable({.target = exe, .content = *content}, ops).err;
  };
}

}  // namespace larkspire::update

// Following spooler jobs to their end, and taking up at start-up what an earlier run left
// behind.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "jobs/runner.h"
#include "log/log.h"

namespace larkspire::jobs {

namespace fs = std::filesystem;

namespace {

constexpr auto kRecoveryWindow = std::chrono::hours(24);
constexpr std::string_view kRestartedMessage =
    "agent restarted before printing; submit the job again";
// A spooler job found without its document may still be taking it in: the spooler reads
// what a dead sender left in the socket. It is looked at again this often, for this long,
// before it is cancelled.
constexpr Duration kIncomingPoll = std::chrono::seconds(1);
constexpr Duration kIncomingGrace = std::chrono::seconds(5);
// Status failures are logged at the first and then every this many.
constexpr int kFailureLogSpacing = 30;

}  // namespace

void Runner::watch(const Context& ctx, std::vector<int64_t> ids, SystemTime start,
                   store::JobEntry entry, std::vector<int64_t> unreleased, bool recorded) {
  // Kept on the monotonic clock from here on, so that a change of the wall clock during
  // the watch does not move it.
  const SteadyTime deadline = clock_->Monotonic() + std::chrono::duration_cast<Duration>(
                                                        start + kWatchDeadline - clock_->Now());
  const Duration period = poll_ > Duration::zero() ? poll_ : kDefaultPoll;
  int failures = 0;  // never reset: the spacing of warnings is over the whole watch
  int release_failures = 0;
  // A held job that cannot be released now stays held, and so is never lost: it is asked
  // for again at every poll, while the watch follows it like the others.
  auto release = [&] {
    if (unreleased.empty()) return;
    if (!recorded) {
      if (store_->PutJob(entry)) return;  // logged when it first failed
      recorded = true;
    }
    std::erase_if(unreleased, [&](int64_t id) {
      if (id < 1) return true;  // printed and gone before it was seen: nothing to release
      Error err = backend_->ReleaseJob(ctx, entry.PrinterOSName, id);
      if (!err) return true;
      if (!ctx.Done() && (++release_failures == 1 || release_failures % kFailureLogSpacing == 0)) {
        log::Warn(
            "spooler job not released",
            {{"job", entry.JobID}, {"os_job", id}, {"failures", release_failures}, {"err", err}});
      }
      return false;
    });
  };
  release();
  for (;;) {
    if (!clock_->Sleep(ctx, period)) return;
    release();
    std::vector<int64_t> pending;
    for (int64_t id : ids) {
      auto status = backend_->JobStatus(ctx, id);
      if (!status) {
        if (ctx.Done()) return;
        if (++failures == 1 || failures % kFailureLogSpacing == 0) {
          log::Warn("spooler job status failed", {{"job", entry.JobID},
                                                  {"os_job", id},
                                                  {"failures", failures},
                                                  {"err", status.error()}});
        }
        pending.push_back(id);
      } else if (status->State == printer::kJobCompleted) {
        continue;
      } else if (status->State == printer::kJobAborted) {
        set(entry, store::kStateError,
            std::string(TrimSpace("spooler " + status->State + " " + status->Message)));
        return;
      } else {
        pending.push_back(id);
      }
    }
    if (pending.empty()) {
      set(entry, store::kStateDone, "");
      return;
    }
    if (clock_->Monotonic() > deadline) {
      set(entry, store::kStateError, "spooler timeout");
      return;
    }
    ids = std::move(pending);
  }
}

SystemTime Runner::printingSince(const store::JobEntry& entry) const {
  return entry.UpdatedAt == SystemTime{} ? clock_->Now() : entry.UpdatedAt;
}

void Runner::Watch(const Context& ctx, const store::JobEntry& entry) {
  std::vector<int64_t> ids = entry.OSJobIDs;
  if (ids.empty()) ids.push_back(entry.OSJobID);
  // Releasing is harmless for a job released already: whichever the earlier run did not
  // reach are released now.
  std::vector<int64_t> held = entry.HandedTo.empty() ? ids : std::vector<int64_t>{};
  watch(ctx, std::move(ids), printingSince(entry), entry, std::move(held));
}

void Runner::Resume(const Context& ctx) {
  sweepTemp();
  for (const store::JobEntry& row : store_->Jobs(clock_->Now() - kRecoveryWindow)) {
    if (row.State == store::kStatePrinting) {
      takeUp(row.JobID, [this, ctx, row] { Watch(ctx, row); });
    } else if (row.State == store::kStateReceived) {
      // Asking the spooler may take a while; start-up does not wait for it.
      takeUp(row.JobID, [this, ctx, row] { recoverReceived(ctx, row); });
    } else if (row.State == store::kStateDownloading) {
      std::lock_guard lock(mu_);
      auto current = store_->GetJob(row.JobID);
      if (inflight_.contains(row.JobID) || !current || current->State != row.State) continue;
      // The service never saw this job acknowledged and may dispatch it again.
      if (Error err = store_->DeleteJob(row.JobID)) {
        log::Warn("interrupted download not dropped from ledger",
                  {{"job", row.JobID}, {"err", err}});
      }
    }
  }
}

void Runner::takeUp(const std::string& job_id, std::function<void()> fn) {
  // In flight from here on, so a new dispatch of the job is a duplicate.
  if (!own(job_id)) return;
  std::lock_guard lock(watchers_mu_);
  watchers_.emplace_back([this, job_id, fn = std::move(fn)] {
    fn();
    release(job_id);
  });
}

// The earlier run stopped somewhere between creating the job's held prints and writing
// "printing". A print whose document is whole in the spooler may be released; one that is
// not is cancelled, and only when nothing of the job can print does the customer hear to
// submit it again.
void Runner::recoverReceived(const Context& ctx, store::JobEntry entry) {
  if (ctx.Done()) return;  // the row stays for the next start
  if (!entry.HandedTo.empty()) {
    recoverHandedOver(ctx, std::move(entry));
    return;
  }
  auto found = backend_->FindJobs(ctx, entry.PrinterOSName, SpoolJobName(entry.JobID));
  if (!found && ctx.Done()) return;
  if (!found) {
    // Unlisted prints were held and stay held: none of them prints.
    log::Warn("spooler jobs of an interrupted job not listed",
              {{"job", entry.JobID}, {"printer", entry.PrinterOSName}, {"err", found.error()}});
    set(entry, store::kStateError, kRestartedMessage);
    return;
  }
  if (!awaitIncoming(ctx, entry, *found)) return;
  const auto complete = std::count_if(found->begin(), found->end(),
                                      [](const printer::SpoolJob& j) { return j.Complete; });
  const int64_t copies = entry.Copies > 0 ? entry.Copies : complete;
  const bool all_there = copies > 0 && complete >= copies;
  std::vector<int64_t> ids, held;
  for (const printer::SpoolJob& job : *found) {
    // Every copy whole: the job goes on. Otherwise a held copy is cancelled with those
    // cut off, and only what already prints (a spooler that would not hold) is left.
    const bool keep = job.Complete && (all_there || !job.Held);
    if (!keep && cancelForCertain(ctx, entry, job.ID)) continue;
    ids.push_back(job.ID);
    if (keep && job.Held) held.push_back(job.ID);
  }
  // What was cancelled by then is found again, ended, by the next start.
  if (ctx.Done()) return;
  if (ids.empty()) {
    set(entry, store::kStateError, kRestartedMessage);
    return;
  }
  const auto count = static_cast<int64_t>(ids.size());
  if (count < copies) {
    set(entry, store::kStateError,
        Str("agent restarted after ", count, " of ", copies,
            " copies reached the spooler; the other copies were not printed"));
    return;
  }
  log::Info("job found in the spooler after a restart", {{"job", entry.JobID}, {"os_jobs", count}});
  takeUpPrinting(ctx, std::move(entry), std::move(ids), std::move(held));
}

void Runner::recoverHandedOver(const Context& ctx, store::JobEntry entry) {
  auto found = backend_->FindProgramJobs(ctx, entry.PrinterOSName, TempFilePrefix(entry.JobID));
  if (!found && ctx.Done()) return;
  if (!found) {
    log::Warn("spooler jobs of an interrupted job not listed",
              {{"job", entry.JobID}, {"printer", entry.PrinterOSName}, {"err", found.error()}});
    set(entry, store::kStateError,
        Str("agent restarted after handing the job to ", entry.HandedTo,
            " but the print queue could not be read, so it may have printed"));
    return;
  }
  const auto count = static_cast<int64_t>(found->size());
  if (count == 0 || count < entry.Copies) {
    set(entry, store::kStateError,
        Str("agent restarted after handing the job to ", entry.HandedTo,
            " but the print queue does not show all of it, so it may have printed"));
    return;
  }
  log::Info("job found in the spooler after a restart", {{"job", entry.JobID}, {"os_jobs", count}});
  std::vector<int64_t> ids;
  for (const printer::SpoolJob& job : *found) ids.push_back(job.ID);
  takeUpPrinting(ctx, std::move(entry), std::move(ids), {});
}

void Runner::takeUpPrinting(const Context& ctx, store::JobEntry entry, std::vector<int64_t> ids,
                            std::vector<int64_t> held) {
  const SystemTime start = printingSince(entry);
  entry.OSJobID = ids.back();
  entry.OSJobIDs = ids;
  const bool recorded = set(entry, store::kStatePrinting, "");
  watch(ctx, std::move(ids), start, std::move(entry), std::move(held), recorded);
}

bool Runner::awaitIncoming(const Context& ctx, const store::JobEntry& entry,
                           std::vector<printer::SpoolJob>& jobs) {
  const SteadyTime until = clock_->Monotonic() + kIncomingGrace;
  auto incomplete = [&] {
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const printer::SpoolJob& j) { return !j.Complete; });
  };
  while (incomplete() && clock_->Monotonic() < until) {
    if (!clock_->Sleep(ctx, kIncomingPoll)) return false;
    auto again = backend_->FindJobs(ctx, entry.PrinterOSName, SpoolJobName(entry.JobID));
    if (!again) {
      if (ctx.Done()) return false;
      continue;  // what is still incomplete at the end is cancelled, which settles it
    }
    for (printer::SpoolJob& job : jobs) {
      for (const printer::SpoolJob& now : *again) {
        if (now.ID == job.ID && now.Complete) job.Complete = true;
      }
    }
  }
  return true;
}

bool Runner::cancelForCertain(const Context& ctx, const store::JobEntry& entry, int64_t os_job) {
  Error err = backend_->CancelJob(ctx, entry.PrinterOSName, os_job);
  if (!err) return true;
  if (err.Is(printer::ErrJobEnded())) {
    // Its document came in after all, just before the cancel: whether it printed is the
    // job's own state.
    auto status = backend_->JobStatus(ctx, os_job);
    if (status && status->State == printer::kJobAborted) return true;
    if (status && status->State == printer::kJobCompleted) {
      log::Info("spooler job ended before it could be cancelled",
                {{"job", entry.JobID}, {"os_job", os_job}});
      return false;
    }
    err = status ? Error::New(Str("ended as ", Quote(status->State))) : status.error();
  }
  // Not known to be cancelled: it may yet print, so the watch follows it.
  log::Warn("unfinished spooler job not cancelled",
            {{"job", entry.JobID}, {"os_job", os_job}, {"err", err}});
  return false;
}

void Runner::Wait() {
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(watchers_mu_);
    watchers.swap(watchers_);
  }
  for (std::thread& t : watchers) t.join();
}

void Runner::sweepTemp() {
  // Held for the whole walk, so no claim can start a file the walk would judge stale.
  std::lock_guard lock(mu_);
  if (tmp_dir_.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(tmp_dir_, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Links are judged as themselves: removing one never touches what it points to.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory || type_ec) continue;
    const std::string name = PathString(it->path().filename());
    // A test page's file left by a crash goes too: the sweep runs before the local page
    // can start one.
    if (!name.starts_with("job-") && !name.starts_with("testpage-")) continue;
    bool in_flight = false;
    for (const std::string& id : inflight_) {
      if (name.starts_with("job-" + id + "-")) in_flight = true;
    }
    if (in_flight) continue;
    std::error_code rm_ec;
    fs::remove(it->path(), rm_ec);
    if (rm_ec) {
      log::Warn("leftover job temp file not removed",
                {{"file", name}, {"err", FileError("remove " + PathString(it->path()), rm_ec)}});
    }
  }
  if (ec) {
    log::Warn("temp dir not swept", {{"err", FileError("list " + PathString(tmp_dir_), ec)}});
  }
}

}  // namespace larkspire::jobs

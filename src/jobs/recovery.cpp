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
                   store::JobEntry entry) {
  // Kept on the monotonic clock from here on, so that a change of the wall clock during
  // the watch does not move it.
  const SteadyTime deadline = clock_->Monotonic() + std::chrono::duration_cast<Duration>(
                                                        start + kWatchDeadline - clock_->Now());
  const Duration period = poll_ > Duration::zero() ? poll_ : kDefaultPoll;
  int failures = 0;  // never reset: the spacing of warnings is over the whole watch
  for (;;) {
    if (!clock_->Sleep(ctx, period)) return;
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
  watch(ctx, {entry.OSJobID}, printingSince(entry), entry);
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

// The earlier run may have stopped after handing the job's prints to the spooler and
// before writing "printing". Failing such a job would have the customer print it twice,
// so the spooler is asked first, and only prints cancelled for certain count as not
// printed.
void Runner::recoverReceived(const Context& ctx, store::JobEntry entry) {
  if (ctx.Done()) return;  // the row stays for the next start
  auto found = backend_->FindJobs(ctx, entry.PrinterOSName, SpoolJobName(entry.JobID));
  if (!found && ctx.Done()) return;
  std::vector<int64_t> submitted;
  if (!found) {
    log::Warn("spooler jobs of an interrupted job not listed",
              {{"job", entry.JobID}, {"printer", entry.PrinterOSName}, {"err", found.error()}});
  } else {
    if (!awaitIncoming(ctx, entry, *found)) return;
    for (const printer::SpoolJob& job : *found) {
      if (job.Complete || !cancelIncomplete(ctx, entry, job.ID)) submitted.push_back(job.ID);
    }
    // What was cancelled by then is found again, ended, by the next start.
    if (ctx.Done()) return;
  }
  if (submitted.empty()) {
    set(entry, store::kStateError, kRestartedMessage);
    return;
  }
  const auto count = static_cast<int64_t>(submitted.size());
  if (count < entry.Copies) {
    set(entry, store::kStateError,
        Str("agent restarted after ", count, " of ", entry.Copies,
            " copies reached the spooler; the other copies were not printed"));
    return;
  }
  log::Info("job found in the spooler after a restart", {{"job", entry.JobID}, {"os_jobs", count}});
  const SystemTime start = printingSince(entry);
  entry.OSJobID = submitted.back();
  set(entry, store::kStatePrinting, "");
  watch(ctx, std::move(submitted), start, std::move(entry));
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

bool Runner::cancelIncomplete(const Context& ctx, const store::JobEntry& entry, int64_t os_job) {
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
    if (!name.starts_with("job-")) continue;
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

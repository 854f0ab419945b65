/*
 * Carries one dispatched job from claim to watch: claim writes a downloading row and marks the job
 * in flight, the document is downloaded and checked for a cancel, printed as held spooler jobs,
 * and the row is moved to printing before watch releases them. The sets of in-flight and cancelled
 * job ids are shared with the recovery code and touched only under mu_. set is the one path for a
 * state change: it stores the row, logs it and reports it to the service, in that order. A failed
 * report is only logged.
 */
#include "jobs/runner.h"

#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"

namespace larkspire::jobs {

namespace {

std::string truncate(std::string_view text, size_t limit) {
  return std::string(CutUTF8(text, limit));
}

// Ends a job's time in flight however Dispatch returns.
class Release {
 public:
  explicit Release(std::function<void()> fn) : fn_(std::move(fn)) {}
  // Runs fn_ once, at destruction; copying is deleted so no second copy could run it again.
  ~Release() { fn_(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// http_ may be empty, and download then uses a shared default client; papers_ may be empty, and
// Dispatch then sets no custom papers; a poll_ of zero or less makes watch use kDefaultPoll.
Runner::Runner(RunnerOptions options)
    : store_(options.store),
      backend_(options.backend),
      sender_(options.sender),
      http_(std::move(options.http)),
      tmp_dir_(std::move(options.tmp_dir)),
      papers_(std::move(options.papers)),
      poll_(options.poll),
      clock_(options.clock) {}

// Joins the watcher threads queued so far.
Runner::~Runner() { Wait(); }

// Accepts a job only when it is not in flight and the ledger has no row for it or only a
// downloading one, the trace of an interrupted download.
Runner::Claim Runner::claim(const protocol::JobDispatch& dispatch) {
  std::lock_guard lock(mu_);
  std::optional<store::JobEntry> row = store_->GetJob(dispatch.JobID);
  if (inflight_.contains(dispatch.JobID) || (row && row->State != store::kStateDownloading)) {
    // A duplicate: the stored row, or an empty entry when there is none, is handed back for
    // reporting.
    return {row.value_or(store::JobEntry{}), false, {}};
  }
  store::JobEntry entry{.JobID = dispatch.JobID,
                        .PrinterOSName = dispatch.PrinterOSName,
                        .State = std::string(store::kStateDownloading),
                        .Title = truncate(dispatch.Title, kMaxTitleBytes)};
  // The row is written before the job is marked in flight; a failed write leaves the job
  // unclaimed, so a later dispatch tries again.
  if (Error err = store_->PutJob(entry)) return {std::move(entry), false, std::move(err)};
  inflight_.insert(dispatch.JobID);
  return {std::move(entry), true, {}};
}

// True only for the caller that adds the id; any later owner of the same job gets false.
bool Runner::own(const std::string& job_id) {
  std::lock_guard lock(mu_);
  return inflight_.insert(job_id).second;
}

// Drops a pending cancel too, so a later dispatch of the same id does not inherit it.
void Runner::release(const std::string& job_id) {
  std::lock_guard lock(mu_);
  inflight_.erase(job_id);
  cancelled_.erase(job_id);
}

bool Runner::takeCancel(const std::string& job_id) {
  std::lock_guard lock(mu_);
  // Consumes the cancel: true at most once for each Cancel.
  return cancelled_.erase(job_id) > 0;
}

void Runner::Cancel(const std::string& job_id) {
  std::lock_guard lock(mu_);
  // A cancel for a job not in flight is ignored; Dispatch checks it only once the download is
  // over.
  if (inflight_.contains(job_id)) cancelled_.insert(job_id);
}

void Runner::Dispatch(const Context& ctx, const protocol::JobDispatch& dispatch) {
  Claim claimed = claim(dispatch);
  if (claimed.err) {
    log::Error("job ledger write failed", {{"job", dispatch.JobID}, {"err", claimed.err}});
    // The service must hear of the failure even though the ledger cannot keep it.
    store::JobEntry failed{dispatch.JobID,
                           dispatch.PrinterOSName,
                           0,
                           std::string(store::kStateError),
                           "agent ledger write failed: " + claimed.err.message(),
                           {}};
    report(failed);
    return;
  }
  // The duplicate's current state is reported again, so the service hears it.
  if (!claimed.accepted) {
    log::Info("duplicate job dispatch ignored",
              {{"job", dispatch.JobID}, {"state", claimed.entry.State}});
    report(claimed.entry);
    return;
  }
  // From here the job is owned; release runs on every return below, the early ones included.
  Release released([this, id = dispatch.JobID] { release(id); });
  store::JobEntry entry = std::move(claimed.entry);

  auto path = download(ctx, dispatch);
  if (!path) {
    // A stopping agent leaves the downloading row, which Resume drops at the next start.
    if (ctx.Done()) return;
    set(entry, store::kStateError, "download failed: " + path.error().message());
    return;
  }
  // Only a cancel that came in during the download is honoured here.
  if (takeCancel(dispatch.JobID)) {
    removeTemp(dispatch.JobID, *path);
    set(entry, store::kStateCancelled, "");
    return;
  }
  // A Qty of 1, 0 or any negative number prints one copy; 3 prints three.
  entry.Copies = dispatch.Qty >= 2 ? dispatch.Qty : 1;
  set(entry, store::kStateReceived, "");

  // Each spooler job is created held and released only once the ledger names it, so that
  // a restart at any point knows whether it may print.
  printer::PrintRequest request{.Printer = dispatch.PrinterOSName,
                                .JobName = SpoolJobName(dispatch.JobID),
                                .Options = dispatch.Options,
                                .Hold = true};
  // Queried for the dispatch's own printer each time.
  if (papers_) request.CustomPapers = papers_(dispatch.PrinterOSName);
  const bool pdf = dispatch.ContentType.starts_with("pdf");
  // A non-empty program name marks the row as handed over; the copies still go through PrintPDF.
  if (std::string program = pdf ? backend_->PDFProgram() : ""; !program.empty()) {
    // That program spools the document itself and its job cannot be held: the ledger says
    // so before it starts, so that a restart looks for its job and never takes it as
    // unprinted.
    entry.HandedTo = std::move(program);
    // put, not set: the state stays received, nothing is logged or reported, and a failed write is
    // only logged.
    put(entry);
  }
  auto ids = print(ctx, *path, entry.Copies, pdf, request, entry.JobID);
  // The file goes whether printing worked or not.
  removeTemp(dispatch.JobID, *path);
  if (!ids) {
    // The received row stays, for recoverReceived at the next start.
    if (ctx.Done()) return;
    set(entry, store::kStateError, "print failed: " + ids.error().message());
    return;
  }
  const SystemTime start = clock_->Now();
  // Prints handed to a program were never held, so there is nothing to release.
  std::vector<int64_t> held = entry.HandedTo.empty() ? *ids : std::vector<int64_t>{};
  // The last copy's id is the one reported to the service.
  entry.OSJobID = ids->back();
  entry.OSJobIDs = *ids;
  // A held print is let go only once the ledger names it; until the row is written the
  // prints wait in the spooler.
  const bool recorded = set(entry, store::kStatePrinting, "");
  // When the row was not stored, watch retries the write before it releases anything.
  watch(ctx, std::move(*ids), start, std::move(entry), std::move(held), recorded);
}

// Submits the copies one by one, each its own spooler job, and returns their ids in order; with
// total 3 and the second submission failing, the first copy is released and the error reads "1 of
// 3 copies submitted: " and the cause.
Result<std::vector<int64_t>> Runner::print(const Context& ctx, const std::filesystem::path& path,
                                           int64_t total, bool pdf,
                                           const printer::PrintRequest& request,
                                           const std::string& job_id) {
  const std::string file = PathString(path);
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < total; ++i) {
    // A stopping agent submits no further copies; the next start finds those it did.
    if (ctx.Done()) return ctx.Err();
    auto id = pdf ? backend_->PrintPDF(ctx, request, file) : backend_->PrintRaw(ctx, request, file);
    if (!id) {
      // The copies already in would never print held: they go on as they always did.
      for (int64_t copy : ids) {
        // Logged with failures 1, like the first failure in watch.
        if (Error err = backend_->ReleaseJob(ctx, request.Printer, copy)) {
          log::Warn("spooler job not released",
                    {{"job", job_id}, {"os_job", copy}, {"failures", 1}, {"err", err}});
        }
      }
      // A single copy keeps the cause's text unchanged.
      if (total == 1) return id.error();
      return id.error().WrapAs(
          Str(ids.size(), " of ", total, " copies submitted: ", id.error().message()));
    }
    ids.push_back(*id);
  }
  return ids;
}

// Returns whether the ledger took the row; logging and reporting happen either way.
bool Runner::set(store::JobEntry& entry, std::string_view state, std::string_view message) {
  entry.State = std::string(state);
  entry.Message = truncate(message, kMaxMessageBytes);
  const bool stored = put(entry);
  logState(entry);
  report(entry);
  return stored;
}

bool Runner::put(const store::JobEntry& entry) {
  Error err = store_->PutJob(entry);
  if (err) {
    log::Error("job ledger write failed",
               {{"job", entry.JobID}, {"state", entry.State}, {"err", err}});
  }
  return !err;
}

// Any other state, downloading among them, is not logged.
void Runner::logState(const store::JobEntry& entry) {
  const std::string& state = entry.State;
  if (state == store::kStateReceived) {
    log::Info("job received", {{"job", entry.JobID}, {"printer", entry.PrinterOSName}});
  } else if (state == store::kStatePrinting) {
    log::Info("job printing", {{"job", entry.JobID}, {"os_job", entry.OSJobID}});
  } else if (state == store::kStateDone) {
    log::Info("job done", {{"job", entry.JobID}});
  } else if (state == store::kStateError) {
    log::Info("job error", {{"job", entry.JobID}, {"message", entry.Message}});
  } else if (state == store::kStateCancelled) {
    log::Info("job cancelled", {{"job", entry.JobID}});
  }
}

// Received goes out as an acknowledgement, printing, done and error as a state; cancelled and
// downloading are not sent.
void Runner::report(const store::JobEntry& entry) {
  const std::string& state = entry.State;
  Error err;
  if (state == store::kStateReceived) {
    err = sender_->SendAck(protocol::JobAck{entry.JobID});
  } else if (state == store::kStatePrinting || state == store::kStateDone ||
             state == store::kStateError) {
    err = sender_->SendState(protocol::JobState{
        entry.JobID, state, truncate(entry.Message, kMaxMessageBytes), entry.OSJobID});
  } else {
    return;
  }
  if (err) {
    log::Warn("job state not sent, hello will replay it",
              {{"job", entry.JobID}, {"state", state}, {"err", err}});
  }
}

void Runner::removeTemp(const std::string& job_id, const std::filesystem::path& path) {
  std::error_code ec;
  // A file already gone is no error; any other failure is only logged.
  std::filesystem::remove(path, ec);
  if (ec) tempNotRemoved(job_id, FileError("remove " + PathString(path), ec));
}

// Shared with the download's not_removed callback, so both cases log the same warning.
void Runner::tempNotRemoved(const std::string& job_id, const Error& err) {
  log::Warn("job temp file not removed", {{"job", job_id}, {"err", err}});
}

}  // namespace larkspire::jobs

/*
 * Implements the Windows backend over the api interface. enumerate() refreshes the set of printer
 * names that local() checks before printing. capabilities() caches each printer's driver answers,
 * keyed by port, driver and default DEVMODE. jobs_ records which queue holds each spooled job, so
 * JobStatus asks that queue first. The print paths add ids with remember(), and JobStatus,
 * CancelJob and findJobs update or drop them through settle(). mu_ guards these shared maps and
 * sets and is released before every spooler call; watch_mu_ guards the stop functions that the
 * destructor fires before waiting on the watch tasks.
 */
#include "printer/winspool/backend.h"

#include <algorithm>

#include "base/file.h"
#include "base/text.h"
#include "printer/changes.h"
#include "printer/winspool/devcaps.h"
#include "printer/winspool/status.h"
#include "protocol/codec.h"

namespace larkspire::printer::winspool {
namespace {

// The NUL separators keep the parts apart, so ("ab","c") and ("a","bc") give different keys; a new
// port, driver or default DEVMODE under the same name misses the cache.
std::string capsKey(const rawPrinter& p) {
  std::string key = p.Port;
  key += '\0';
  key += p.Driver;
  key += '\0';
  key += p.DevMode;
  return key;
}

// Job ids are 32-bit in the spooler; anything else is no job of it.
bool spoolerID(int64_t id) { return id >= 1 && id <= int64_t{UINT32_MAX}; }

}  // namespace

Backend::Backend(Options options) : opts_(std::move(options)) {}

Backend::~Backend() {
  {
    std::lock_guard lock(watch_mu_);
    // Each watch context is cancelled first so the tasks return; the wait then keeps the backend
    // alive until no task still calls List on it.
    for (const CancelFunc& stop : stops_) stop();
  }
  watches_.Wait();
}

const log::Logger& Backend::logger() const { return opts_.Log ? *opts_.Log : *log::Default(); }

Result<std::vector<rawPrinter>> Backend::enumerate() {
  auto printers = opts_.API->enumPrinters();
  if (!printers) return printers.error();
  std::set<std::string> names;
  for (const rawPrinter& p : *printers) names.insert(p.Name);
  std::lock_guard lock(mu_);
  // The set is replaced whole, so a printer removed from the spooler stops passing local() after
  // the next enumeration.
  names_ = std::move(names);
  return printers;
}

Result<rawPrinter> Backend::find(const std::string& name) {
  auto printers = enumerate();
  if (!printers) return printers.error();
  for (rawPrinter& p : *printers) {
    // Names compare exactly, letter case included.
    if (p.Name == name) return std::move(p);
  }
  return Error::New(Str("printer ", Quote(name), " not found"));
}

Error Backend::local(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    // A name seen at the last enumeration passes without a spooler call; only an unseen name costs
    // a fresh enumeration, which also picks up printers added since.
    if (names_.contains(name)) return {};
  }
  auto found = find(name);
  if (found) return {};
  return found.error().WrapAs(
      Str(Quote(name), " is not a printer on this computer: ", found.error().message()));
}

protocol::Capabilities Backend::capabilities(const rawPrinter& p, bool fresh) {
  const std::string key = capsKey(p);
  {
    std::lock_guard lock(mu_);
    auto it = caps_.find(p.Name);
    // Reused only when not forced, the key still matches and the entry is younger than
    // kCapsMaxAge; e.g. an entry made at 0 min serves List at 9 min but is rebuilt at 11 min.
    if (!fresh && it != caps_.end() && it->second.key == key &&
        opts_.Time->Monotonic() - it->second.at < kCapsMaxAge) {
      return it->second.caps;
    }
  }
  // The driver is read without mu_, so two callers may both rebuild the entry; the later store
  // wins.
  protocol::Capabilities caps = BuildCapabilities(opts_.API->rawCaps(p.Name, p.Port, p.DevMode));
  std::lock_guard lock(mu_);
  caps_[p.Name] = cachedCaps{key, opts_.Time->Monotonic(), caps};
  return caps;
}

Result<std::vector<Printer>> Backend::List(const Context&) {
  auto raw = enumerate();
  if (!raw) return raw.error();
  // Without a default printer (or when asking fails) no printer is the default.
  auto default_name = opts_.API->defaultPrinter();
  std::vector<Printer> printers;
  std::set<std::string> names;
  for (const rawPrinter& r : *raw) {
    Printer p;
    p.OSName = r.Name;
    p.Description = r.Comment.empty() ? r.Driver : r.Comment;
    // A failed default lookup is not returned as an error; it just leaves IsDefault false for
    // every printer.
    p.IsDefault = default_name && *default_name == r.Name;
    std::tie(p.State, p.StateDetail) = MapPrinterState(r.Status, r.Attributes);
    p.Capabilities = capabilities(r, false);
    names.insert(r.Name);
    printers.push_back(std::move(p));
  }
  std::lock_guard lock(mu_);
  // Entries of printers missing from this listing are dropped, so removed printers do not keep
  // cached capabilities.
  std::erase_if(caps_, [&](const auto& entry) { return !names.contains(entry.first); });
  return printers;
}

Result<protocol::Capabilities> Backend::Capabilities(const Context&, const std::string& printer) {
  auto found = find(printer);
  if (!found) return found.error();
  // A direct request always reads the driver, and that read also refreshes the entry List uses.
  return capabilities(*found, true);
}

Result<std::pair<std::string, std::string>> Backend::State(const Context&,
                                                           const std::string& printer) {
  auto found = find(printer);
  if (!found) return found.error();
  return MapPrinterState(found->Status, found->Attributes);
}

Result<int64_t> Backend::PrintPDF(const Context& ctx, const PrintRequest& req,
                                  const std::string& path) {
  if (Error err = local(req.Printer)) return err;
  const SumatraPrintSettings settings = SumatraSettings(req.CustomPapers, req.Options);
  for (const std::string& reason : settings.Warnings) {
    logger().Warn("print option ignored", {{"printer", req.Printer}, {"reason", reason}});
  }
  // The option warnings above are logged even when no PDF runner exists.
  if (!opts_.PDF) return Error::New("SumatraPDF.exe location unknown");
  if (Error err = opts_.PDF->Print(ctx, req.Printer, settings.Text, path)) return err;

  // The program names its spooler document after the file; the job runner makes every
  // file name unique.
  std::string base = path;
  std::replace(base.begin(), base.end(), '\\', '/');
  // Backslashes become slashes so both separators count; when there is none, rfind gives npos,
  // plus one wraps to 0, and the path is kept whole, e.g. "C:\jobs\a.pdf" gives "a.pdf".
  base = base.substr(base.rfind('/') + 1);
  auto queue = readQueue(ctx, req.Printer);
  if (!queue) {
    // The program has already run, so the error says the job may have printed, not that it failed.
    return queue.error().Wrap(
        "SumatraPDF sent the job but the print queue could not be read, so it may have printed");
  }
  {
    // Jobs already claimed belong to earlier prints of the same file; the newest of the
    // others is this one. Claimed under the same lock, so two prints never take one job.
    std::lock_guard lock(mu_);
    const rawJob* found = nullptr;
    for (const rawJob& j : *queue) {
      // A job qualifies when its document name contains the base name and no earlier print claimed
      // its id; among several, the highest id wins, e.g. unclaimed 7 and 12 both naming "a.pdf"
      // give 12.
      if (jobs_.contains(j.ID) || j.Document.find(base) == std::string::npos) continue;
      if (!found || j.ID > found->ID) found = &j;
    }
    if (found) {
      jobs_[found->ID] = req.Printer;
      return int64_t{found->ID};
    }
  }
  logger().Info("PDF job left the spooler before it was seen, reporting it as printed",
                {{"printer", req.Printer}});
  // Zero is the id JobStatus reports as completed without asking the spooler.
  return int64_t{0};
}

Result<std::vector<rawJob>> Backend::readQueue(const Context& ctx, const std::string& printer) {
  for (int attempt = 1;; ++attempt) {
    auto jobs = opts_.API->enumJobs(printer);
    // The first successful read is returned; after kQueueReads failures the last error is
    // returned.
    if (jobs || attempt == kQueueReads) return jobs;
    if (!opts_.Time->Sleep(ctx, kQueueReadPause)) {
      // An interrupted pause returns the latest read error with the context's message appended on
      // a new line.
      return jobs.error().WrapAs(Str(jobs.error().message(), "\n", ctx.Err().message()));
    }
  }
}

Result<int64_t> Backend::PrintRaw(const Context&, const PrintRequest& req,
                                  const std::string& path) {
  auto document = FileReader::Open(U8Path(path));
  if (!document) return document.error();
  // An empty file is refused before any spooler call, so no empty job is created.
  if (document->Size() == 0) return Error::New("raw payload is empty");
  if (Error err = local(req.Printer)) return err;
  // Options that marshal to anything but "{}" are only logged; the bytes go out unchanged.
  if (auto options = protocol::Marshal(req.Options); options && *options != "{}") {
    logger().Warn("print options are not applied to raw jobs on Windows",
                  {{"printer", req.Printer}, {"options", *options}});
  }
  const std::string name = req.JobName.empty() ? kRawJobName : req.JobName;
  // document is captured by reference; the reader is used only during the write calls below, while
  // document lives.
  const ReadChunk read = [&](char* buf, size_t size) { return document->Read(buf, size); };
  if (!req.Hold) {
    auto job = opts_.API->writeRaw(req.Printer, name, read);
    if (!job) return job.error();
    remember(*job, req.Printer);
    return int64_t{*job};
  }
  auto written = opts_.API->writeHeld(req.Printer, name, read);
  if (!written) return written.error();
  // The job is remembered even when it could not be held, so JobStatus looks in its queue first.
  remember(written->ID, req.Printer);
  if (written->NotHeld) notHeld(written->ID, req.Printer, written->NotHeld);
  return int64_t{written->ID};
}

void Backend::notHeld(uint32_t job, const std::string& printer, const Error& why) {
  {
    std::lock_guard lock(mu_);
    unheld_jobs_.insert(job);
    // Every unheld job is recorded, but the warning is logged only for a printer's first one.
    if (!unheld_printers_.insert(printer).second) return;
  }
  logger().Warn("printer does not hold jobs, they print as they are sent",
                {{"printer", printer}, {"err", why}});
}

Error Backend::ReleaseJob(const Context&, const std::string& printer, int64_t job_id) {
  // Ids outside 1..UINT32_MAX, including the 0 PrintPDF may report, name no paused job, so there
  // is nothing to resume.
  if (!spoolerID(job_id)) return {};
  const auto id = static_cast<uint32_t>(job_id);
  {
    std::lock_guard lock(mu_);
    // A job the spooler would not pause skips resumeJob; erasing its entry means only the first
    // release of it skips the spooler.
    if (unheld_jobs_.erase(id) > 0) return {};
  }
  Error err = opts_.API->resumeJob(printer, id);
  // A job that already ended counts as released.
  if (err && !err.Is(ErrJobEnded())) return err;
  return {};
}

std::string Backend::PDFProgram() const { return kPDFProgram; }

void Backend::remember(uint32_t job, const std::string& printer) {
  std::lock_guard lock(mu_);
  jobs_[job] = printer;
}

void Backend::settle(uint32_t job, const std::string& printer, const std::string& state) {
  std::lock_guard lock(mu_);
  // Finished jobs are forgotten so jobs_ does not keep them; any other state records the printer
  // where the job was last seen.
  if (state == kJobCompleted || state == kJobAborted) {
    jobs_.erase(job);
  } else {
    jobs_[job] = printer;
  }
}

Result<printer::JobStatus> Backend::JobStatus(const Context&, int64_t job_id) {
  // Ids below 1, such as PrintPDF's 0, are reported completed.
  if (job_id < 1) return printer::JobStatus{kJobCompleted, ""};
  // Not an id the spooler gives: what became of the job cannot be known, and calling it
  // printed would report a job that may never have been.
  if (!spoolerID(job_id)) {
    return Error::New(
        Str("spooler job ", job_id, " cannot be looked for: spooler job ids are 32-bit"));
  }
  const auto id = static_cast<uint32_t>(job_id);
  std::vector<std::string> search;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end()) search.push_back(it->second);
  }
  // An unremembered id is searched on every printer of a fresh enumeration, in the spooler's
  // order.
  if (search.empty()) {
    auto printers = enumerate();
    if (!printers) return printers.error();
    for (const rawPrinter& p : *printers) search.push_back(p.Name);
  }
  std::vector<Error> unread;
  for (const std::string& name : search) {
    // Asked for by id first: a queue's list holds only its first jobs, so a new job on a
    // deep queue is not in it.
    if (auto one = opts_.API->getJob(name, id); one && *one) {
      printer::JobStatus status = MapJobStatus(true, (*one)->Status);
      settle(id, name, status.State);
      return status;
    }
    // Not held (an answer GetJobW's documentation does not name) or no answer at all
    // (no GetJobW, a failed call): the queue's list decides.
    auto jobs = opts_.API->enumJobs(name);
    // An unreadable queue is noted and the search moves on to the next printer.
    if (!jobs) {
      unread.push_back(jobs.error());
      continue;
    }
    auto it = std::find_if(jobs->begin(), jobs->end(), [&](const rawJob& j) { return j.ID == id; });
    if (it == jobs->end()) continue;
    printer::JobStatus status = MapJobStatus(true, it->Status);
    settle(id, name, status.State);
    return status;
  }
  // When no queue showed the job but some could not be read, its fate is unknown: one error is
  // wrapped as is, several are joined by newlines under the first error's identity.
  if (!unread.empty()) {
    const std::string context = Str("spooler job ", job_id);
    if (unread.size() == 1) return unread.front().Wrap(context);
    std::string joined;
    for (const Error& err : unread) joined += (joined.empty() ? "" : "\n") + err.message();
    return unread.front().WrapAs(context + ": " + joined);
  }
  // Every queue was read and none held the job, so it has left the spooler; it is reported
  // completed and forgotten.
  settle(id, "", kJobCompleted);
  return printer::JobStatus{kJobCompleted, ""};
}

Result<std::vector<SpoolJob>> Backend::FindJobs(const Context&, const std::string& printer,
                                                const std::string& job_name) {
  return findJobs(printer, [&](const std::string& document) { return document == job_name; });
}

Result<std::vector<SpoolJob>> Backend::FindProgramJobs(const Context&, const std::string& printer,
                                                       const std::string& file_prefix) {
  // The program names its document after the file, with or without the folder.
  return findJobs(printer, [&](const std::string& document) {
    // Every occurrence of the prefix is tried; it matches at the start or right after a slash or
    // backslash, e.g. "job1" matches "C:\t\job1.pdf" but not "xjob1.pdf". An empty prefix matches
    // nothing.
    for (size_t at = document.find(file_prefix); at != std::string::npos && !file_prefix.empty();
         at = document.find(file_prefix, at + 1)) {
      if (at == 0 || document[at - 1] == '\\' || document[at - 1] == '/') return true;
    }
    return false;
  });
}

Result<std::vector<SpoolJob>> Backend::findJobs(
    const std::string& printer, const std::function<bool(const std::string&)>& match) {
  auto jobs = opts_.API->enumJobs(printer);
  if (!jobs) return jobs.error();
  std::vector<SpoolJob> found;
  for (const rawJob& j : *jobs) {
    if (!match(j.Document)) continue;
    // One still spooling was left by a sender that stopped half-way.
    found.push_back(
        {int64_t{j.ID}, (j.Status & kJobStatusSpooling) == 0, (j.Status & kJobStatusPaused) != 0});
    // Each match is remembered with this printer, so later JobStatus calls ask this queue first.
    remember(j.ID, printer);
  }
  std::sort(found.begin(), found.end());
  return found;
}

Error Backend::CancelJob(const Context&, const std::string& printer, int64_t job_id) {
  // An id outside the spooler's 32-bit range fails without a spooler call.
  if (!spoolerID(job_id)) return Error::New(Str("spooler job ", job_id, " not found"));
  const auto id = static_cast<uint32_t>(job_id);
  if (Error err = opts_.API->cancelJob(printer, id)) return err;  // an ended job stays as it was
  // The job is forgotten only after the spooler accepted the cancel.
  settle(id, printer, kJobAborted);
  return {};
}

ChangeStream Backend::Watch(const Context& ctx) {
  // The stream holds at most one pending Change.
  auto stream = std::make_shared<BoundedQueue<Change>>(1);
  // Its own scope, so that the backend going away ends the watch as well.
  auto [watch_ctx, stop] = WithCancel(ctx);
  {
    std::lock_guard lock(watch_mu_);
    stops_.push_back(stop);
  }
  // The task captures this; the destructor's wait keeps it from outliving the backend.
  watches_.Go([this, watch_ctx, stream] { watch(watch_ctx, stream); });
  return stream;
}

void Backend::watch(const Context& ctx, const ChangeStream& stream) {
  // Each watch makes and owns its own notifier for its whole run; without a factory it is null.
  std::unique_ptr<ChangeNotifier> notifier = opts_.Notifications ? opts_.Notifications() : nullptr;
  WatchChanges(
      ctx, stream,
      {.poll_every = opts_.PollEvery > Duration::zero() ? opts_.PollEvery : kDefaultPollEvery,
       .clock = opts_.Time,
       .list = [this](const Context& c) { return List(c); },
       .notifier = notifier.get(),
       .logger = &logger()});
}

}  // namespace larkspire::printer::winspool

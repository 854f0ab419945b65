/*
 * Implements the CUPS printer backend. It maps a print request's options onto CUPS job options,
 * checked against the queue's capabilities, and streams the document into a created job,
 * optionally held. It answers printer and job state through IPP and releases, cancels and finds
 * jobs. State shared across threads sits under mu_: names_ (the queue names from the last listing,
 * which local consults), caps_ (capabilities cached per queue), unheld_ and watchers_. Each Watch
 * call starts a thread that lists printers through List until the backend is destroyed.
 */
#include "printer/cups/cups_backend.h"

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/file.h"
#include "base/memory.h"
#include "base/text.h"
#include "log/log.h"
#include "printer/changes.h"
#include "printer/cups/capabilities.h"
#include "printer/cups/ipp.h"
#include "printer/cups/job_list.h"

namespace larkspire::printer::cups {
namespace {

// Documents go to the server this much at a time.
constexpr size_t kDocumentChunk = 64 * 1024;

// Case-insensitive membership test for the option values the capabilities list.
bool containsFold(const std::vector<std::string>& list, std::string_view word) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return EqualFold(s, word); });
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  // The separator goes only between items; an empty list gives an empty string.
  for (const auto& s : list) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// A reason keyword as people read it: "media-empty-error" becomes "media-empty".
std::string reasonText(std::string reason) {
  // Only the first matching suffix is stripped, and only when something is left:
  // "media-empty-error" becomes "media-empty", while "-error" on its own stays as it is.
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.size() > suffix.size() && reason.ends_with(suffix)) {
      reason.resize(reason.size() - suffix.size());
      break;
    }
  }
  return reason;
}

std::pair<std::string, std::string> queueState(const Queue& q) {
  return MapPrinterState(q.State, q.Reasons, q.Accepting);
}

// "1-3,5": ascending ASCII digits, each range not descending.
bool validPageRanges(const std::string& text) {
  std::string_view rest = text;
  // Each comma-separated piece is a number or "first-last", with numbers of 1 to 9 digits, at
  // least 1, and last not below first. "1-3,5" passes; "", "3-1", "5-", "0" and "1,,2" fail.
  if (rest.empty()) return false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view range = rest.substr(0, comma);
    size_t dash = range.find('-');
    auto number = [](std::string_view s, long& out) {
      if (s.empty() || s.size() > 9 ||
          !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      // At most nine digits, so the value always fits in a long.
      out = std::stol(std::string(s));
      return out >= 1;
    };
    long first = 0, last = 0;
    if (!number(range.substr(0, dash), first)) return false;
    if (dash != std::string_view::npos && (!number(range.substr(dash + 1), last) || last < first))
      return false;
    if (comma == std::string_view::npos) return true;
    rest = rest.substr(comma + 1);
  }
}

// The job options CUPS gets, and why the ones left out were.
struct Mapped {
  // CUPS option name and value pairs, in the order they were added.
  std::vector<std::pair<std::string, std::string>> Options;
  // Human-readable reasons, joined into one warning by warnIgnored.
  std::vector<std::string> Ignored;
};

// Checks each option the request sets against the capabilities. A supported option becomes a CUPS
// option; an unsupported one becomes a reason in Ignored. Options the request leaves unset add
// nothing.
Mapped mapOptions(const PrintRequest& req, const protocol::Capabilities& caps) {
  Mapped m;
  const auto& o = req.Options;
  auto add = [&](std::string name, std::string value) {
    m.Options.emplace_back(std::move(name), std::move(value));
  };
  auto ignore = [&](std::string what) {
    m.Ignored.push_back(what + " is not supported by the printer");
  };
  if (o.Copies) {
    if (*o.Copies < 1) {
      ignore(Str("copies ", *o.Copies));
    } else {
      // Requests above the printer's limit are clamped: 10 copies on a printer allowing 5 sends
      // "5" and records "copies limited to 5". A count below 1 sends nothing.
      add("copies", std::to_string(std::min(*o.Copies, std::max(caps.Copies, 1))));
      if (*o.Copies > caps.Copies) m.Ignored.push_back(Str("copies limited to ", caps.Copies));
    }
  }
  if (o.Duplex) {
    static const std::map<std::string, std::string> kSides = {
        {"long-edge", "two-sided-long-edge"},
        {"short-edge", "two-sided-short-edge"},
        {"one-sided", "one-sided"}};
    auto it = kSides.find(*o.Duplex);
    // One-sided is always allowed; two-sided only when the printer reports duplex. Values outside
    // the map are ignored.
    if (it == kSides.end() || (it->second != "one-sided" && !caps.Duplex)) {
      ignore(Str("duplex ", Quote(*o.Duplex)));
    } else {
      add("sides", it->second);
    }
  }
  if (o.Color) {
    // Monochrome is always sent; colour only when the printer supports it.
    if (*o.Color && !caps.Color) {
      ignore("colour");
    } else {
      add("print-color-mode", *o.Color ? "color" : "monochrome");
    }
  }
  if (o.Paper) {
    auto paper = std::find_if(caps.Papers.begin(), caps.Papers.end(),
                              [&](const auto& p) { return EqualFold(p.first, *o.Paper); });
    auto custom = std::find_if(req.CustomPapers.begin(), req.CustomPapers.end(),
                               [&](const auto& p) { return EqualFold(p.Name, *o.Paper); });
    pwg_media_t* media = nullptr;
    // The capability names come from paperName, usually the PPD name, so that lookup is tried
    // before the PWG one, and the PWG keyword is what CUPS gets.
    if (paper != caps.Papers.end()) {
      media = pwgMediaForPPD(paper->first.c_str());
      if (!media) media = pwgMediaForPWG(paper->first.c_str());
    }
    // A paper the printer lists wins over a custom paper of the same name.
    if (media) {
      add("media", media->pwg);
    } else if (custom != req.CustomPapers.end() && caps.SupportsCustomPaperSize &&
               custom->Width > 0 && custom->Height > 0) {
      char keyword[128];
      // Width and height are multiplied by ten into the hundredths of a millimetre that
      // pwgFormatSizeName takes.
      pwgFormatSizeName(keyword, sizeof(keyword), "custom", nullptr, custom->Width * 10,
                        custom->Height * 10, nullptr);
      add("media", keyword);
    } else {
      ignore(Str("paper ", Quote(*o.Paper)));
    }
  }
  if (o.Dpi) {
    if (containsFold(caps.Dpis, *o.Dpi)) {
      // Capability strings look like "600x600", so this sends "600x600dpi".
      add("printer-resolution", *o.Dpi + "dpi");
    } else {
      ignore(Str("resolution ", Quote(*o.Dpi)));
    }
  }
  if (o.Bin) {
    if (containsFold(caps.Bins, *o.Bin)) {
      add("media-source", *o.Bin);
    } else {
      ignore(Str("bin ", Quote(*o.Bin)));
    }
  }
  if (o.Media) {
    if (containsFold(caps.Medias, *o.Media)) {
      add("media-type", *o.Media);
    } else {
      ignore(Str("media type ", Quote(*o.Media)));
    }
  }
  if (o.Collate) {
    if (!caps.Collate) {
      ignore("collation");
    } else {
      add("multiple-document-handling", *o.Collate ? "separate-documents-collated-copies"
                                                   : "separate-documents-uncollated-copies");
    }
  }
  // Only a true FitToPage adds an option; false adds nothing and is not reported.
  if (o.FitToPage && *o.FitToPage) add("print-scaling", "fit");
  if (o.Rotate) {
    static const std::map<int, std::string> kOrientation = {
        {0, "3"}, {90, "4"}, {180, "6"}, {270, "5"}};
    // Any angle other than 0, 90, 180 or 270 is ignored.
    if (auto it = kOrientation.find(*o.Rotate); it != kOrientation.end()) {
      add("orientation-requested", it->second);
    } else {
      ignore(Str("rotation ", *o.Rotate));
    }
  }
  if (o.Pages) {
    if (validPageRanges(*o.Pages)) {
      add("page-ranges", *o.Pages);
    } else {
      // An invalid range is reported as invalid, not as unsupported by the printer.
      m.Ignored.push_back(Str("page range ", Quote(*o.Pages), " is not valid"));
    }
  }
  if (o.Nup) {
    // Only n-up values the capabilities list are sent.
    if (std::count(caps.Nup.begin(), caps.Nup.end(), *o.Nup)) {
      add("number-up", std::to_string(*o.Nup));
    } else {
      ignore(Str("pages per sheet ", *o.Nup));
    }
  }
  return m;
}

// Creates the job and streams its one document from the file, a piece at a time.
Result<int64_t> submit(const std::string& printer, const std::string& title, const Mapped& mapped,
                       const char* format, FileReader& document) {
  // The option array is built for cupsCreateJob and freed right after it, whether or not the job
  // was created.
  cups_option_t* options = nullptr;
  int num_options = 0;
  for (const auto& [name, value] : mapped.Options) {
    num_options = cupsAddOption(name.c_str(), value.c_str(), num_options, &options);
  }
  // An empty title is replaced, so the job always has a name.
  std::string job_title = title.empty() ? "larkspire job" : title;
  int job =
      cupsCreateJob(CUPS_HTTP_DEFAULT, printer.c_str(), job_title.c_str(), num_options, options);
  cupsFreeOptions(num_options, options);
  // A job number of 0 or less means the job was not created, so there is nothing to cancel.
  if (job <= 0) return lastCupsError(Str("create a job on ", Quote(printer)));
  // From here on every failure cancels the created job, so a failed submission does not leave an
  // empty job in the queue.
  auto fail = [&](Error err) {
    cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), job, 0);
    return err;
  };
  // The final argument marks this document as the job's last.
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer.c_str(), job, job_title.c_str(), format, 1) !=
      HTTP_STATUS_CONTINUE) {
    return fail(lastCupsError(Str("send the document to ", Quote(printer))));
  }
  std::array<char, kDocumentChunk> buf;
  while (true) {
    auto n = document.Read(buf.data(), buf.size());
    if (!n) {
      // The open document request is closed before the job is cancelled.
      cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str());
      return fail(n.error().Wrap(Str("read the document for ", Quote(printer))));
    }
    // A read of zero bytes is end of file.
    if (*n == 0) break;
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, buf.data(), *n) != HTTP_STATUS_CONTINUE) {
      cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str());
      return fail(lastCupsError(Str("send the document to ", Quote(printer))));
    }
  }
  // Any status above the OK range counts as a failed document.
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str()) > IPP_STATUS_OK_CONFLICTING) {
    return fail(lastCupsError(Str("send the document to ", Quote(printer))));
  }
  return int64_t{job};
}

// Submits the document, held when the request asks for it; a queue that refuses the hold
// gets the job without it, and `not_held` hears why.
Result<int64_t> submitAsked(const PrintRequest& req, const Mapped& mapped, const char* format,
                            FileReader& document,
                            const std::function<void(const Error&)>& not_held) {
  // Without a hold the mapped options go as they are.
  if (!req.Hold) return submit(req.Printer, req.JobName, mapped, format, document);
  // The hold is added to a copy, so the unheld retry sends exactly the mapped options.
  Mapped held = mapped;
  held.Options.emplace_back("job-hold-until", "indefinite");
  auto job = submit(req.Printer, req.JobName, held, format, document);
  // A queue that refuses the hold refuses the job before any of the document is read,
  // so the same reader serves the job without it.
  const ipp_status_t status = cupsLastError();
  // Only the two refusal statuses lead to the unheld retry; any other error is returned as it is.
  if (job || (status != IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES &&
              status != IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED)) {
    return job;
  }
  not_held(job.error());
  return submit(req.Printer, req.JobName, mapped, format, document);
}

void warnIgnored(const std::string& printer, const Mapped& mapped) {
  if (mapped.Ignored.empty()) return;
  // One warning per submission, with every reason joined by "; ".
  log::Warn("print options ignored",
            {{"printer", printer}, {"reason", join(mapped.Ignored, "; ")}});
}

}  // namespace

// Turns a queue's IPP state, reasons and accepting flag into a state word and detail. For example,
// stopped with "media-empty-error" gives ("offline", "media-empty"); idle with only "none" while
// accepting gives ("online", ""). A state outside idle to stopped gives "unknown" and leaves out
// the accepting note.
std::pair<std::string, std::string> MapPrinterState(int ipp_state,
                                                    const std::vector<std::string>& reasons,
                                                    bool accepting) {
  std::vector<std::string> texts;
  bool stopping = false;
  for (const auto& r : reasons) {
    if (r == "none") continue;
    texts.push_back(reasonText(r));
    // Error reasons, reasons beginning with "offline", and "paused" make the printer count as
    // offline even when it is idle.
    if (r.ends_with("-error") || r.starts_with("offline") || r == "paused") stopping = true;
  }
  if (ipp_state < IPP_PSTATE_IDLE || ipp_state > IPP_PSTATE_STOPPED)
    return {"unknown", join(texts, ", ")};
  if (!accepting) texts.insert(texts.begin(), "not accepting jobs");
  // A stopped queue with no reason still gets a detail.
  if (ipp_state == IPP_PSTATE_STOPPED && texts.empty()) texts.push_back("stopped");
  bool offline = ipp_state == IPP_PSTATE_STOPPED || stopping || !accepting;
  return {offline ? "offline" : "online", join(texts, ", ")};
}

// Prefers the server's message as the detail, falling back to the raw reasons, which are not
// shortened as printer reasons are. Held counts as pending and stopped counts as processing.
printer::JobStatus MapJobState(int ipp_state, const std::string& message,
                               const std::vector<std::string>& reasons) {
  std::vector<std::string> texts;
  for (const auto& r : reasons) {
    if (r != "none") texts.push_back(r);
  }
  std::string detail = message.empty() ? join(texts, ", ") : message;
  switch (ipp_state) {
    case IPP_JSTATE_PENDING:
    case IPP_JSTATE_HELD: return {kJobPending, detail};
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_STOPPED: return {kJobProcessing, detail};
    case IPP_JSTATE_CANCELED:
    case IPP_JSTATE_ABORTED:
      // A cancelled or aborted job with no detail gets its state word, so the detail is never
      // empty.
      return {kJobAborted, detail.empty()
                               ? (ipp_state == IPP_JSTATE_CANCELED ? "canceled" : "aborted")
                               : detail};
    // Completed and any other state value report completion with no detail.
    default: return {kJobCompleted, ""};
  }
}

CupsBackend::CupsBackend(const Clock& clock) : clock_(clock) {}

CupsBackend::~CupsBackend() {
  // The watchers are taken out under the lock but cancelled and joined outside it. Their threads
  // call List, which takes mu_, so joining while holding it could deadlock.
  std::vector<Watcher> watchers;
  {
    std::lock_guard lock(mu_);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) {
    w.Cancel();
    w.Thread.join();
  }
}

Result<protocol::Capabilities> CupsBackend::Capabilities(const Context&,
                                                         const std::string& printer) {
  // Always reads afresh, bypassing the cache.
  return readCapabilities(printer);
}

protocol::Capabilities CupsBackend::cachedCaps(const std::string& name,
                                               std::optional<int> config_changed) {
  auto now = clock_.Monotonic();
  {
    std::lock_guard lock(mu_);
    // An entry is used while younger than kCapsMaxAge and, when a configuration time is given,
    // only if that time matches. A listing therefore rereads a queue as soon as it has been
    // reconfigured.
    if (auto it = caps_.find(name); it != caps_.end() && now - it->second.Read < kCapsMaxAge &&
                                    (!config_changed || *config_changed == it->second.Config)) {
      return it->second.Caps;
    }
  }
  // The read runs without the lock, so two callers may both read the same queue; the later store
  // wins.
  auto caps = readCapabilities(name);
  // A failed read returns a normalized empty record and caches nothing, so the next call tries
  // again.
  if (!caps.ok()) {
    log::Warn("printer capabilities not read", {{"printer", name}, {"err", caps.error()}});
    protocol::Capabilities empty;
    protocol::Normalize(empty);
    return empty;
  }
  std::lock_guard lock(mu_);
  // A new entry is created here with its default configuration time.
  CachedCaps& cached = caps_[name];
  // A read for printing does not know the queue's configuration time; the next listing
  // sets it.
  cached = CachedCaps{caps.value(), now, config_changed.value_or(cached.Config)};
  return caps.value();
}

Result<std::vector<Queue>> CupsBackend::queues() {
  auto queues = readQueues();
  if (!queues) return queues.error();
  // names_ is replaced only after a successful listing; on error it keeps the previous names.
  std::set<std::string> names;
  for (const Queue& q : *queues) names.insert(q.Name);
  std::lock_guard lock(mu_);
  names_ = std::move(names);
  return queues;
}

Result<std::vector<Printer>> CupsBackend::List(const Context&) {
  auto queues = this->queues();
  if (!queues) return queues.error();
  std::vector<Printer> printers;
  for (const Queue& q : *queues) {
    Printer p;
    p.OSName = q.Name;
    // The description falls back to make and model when the queue has no info text.
    p.Description = q.Info.empty() ? q.MakeAndModel : q.Info;
    p.IsDefault = q.IsDefault;
    std::tie(p.State, p.StateDetail) = queueState(q);
    p.Capabilities = cachedCaps(p.OSName, q.ConfigChanged);
    printers.push_back(std::move(p));
  }
  std::lock_guard lock(mu_);
  // Cached capabilities of queues that are no longer listed are dropped.
  std::erase_if(caps_, [&](const auto& entry) { return !names_.contains(entry.first); });
  return printers;
}

Result<std::pair<std::string, std::string>> CupsBackend::State(const Context&,
                                                               const std::string& printer) {
  // Each call lists every queue afresh rather than using names_.
  auto queues = this->queues();
  if (!queues) return queues.error();
  for (const Queue& q : *queues) {
    if (q.Name == printer) return queueState(q);
  }
  return Error::New(Str("printer ", Quote(printer), " not found"));
}

// Returns an empty Error when the name is a local queue. A name missing from the last listing
// causes one fresh listing, so a newly added queue is found. The returned error carries either the
// listing's failure or "not found".
Error CupsBackend::local(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (names_.contains(name)) return {};
  }
  auto queues = this->queues();
  Error cause = queues.error();
  if (queues) {
    std::lock_guard lock(mu_);
    if (names_.contains(name)) return {};
    cause = Error::New(Str("printer ", Quote(name), " not found"));
  }
  return cause.WrapAs(Str(Quote(name), " is not a printer on this computer: ", cause.message()));
}

Result<int64_t> CupsBackend::PrintPDF(const Context&, const PrintRequest& req,
                                      const std::string& path) {
  if (auto err = local(req.Printer); err) return err;
  auto document = FileReader::Open(U8Path(path));
  if (!document) return Error::New(Str("open ", Quote(path), ": no such file or not readable"));
  // No configuration time is passed, so only the entry's age decides whether the cached
  // capabilities are reused.
  Mapped mapped = mapOptions(req, cachedCaps(req.Printer));
  warnIgnored(req.Printer, mapped);
  return submitAsked(req, mapped, CUPS_FORMAT_PDF, *document,
                     [&](const Error& why) { notHeld(req.Printer, why); });
}

Result<int64_t> CupsBackend::PrintRaw(const Context&, const PrintRequest& req,
                                      const std::string& path) {
  if (auto err = local(req.Printer); err) return err;
  auto document = FileReader::Open(U8Path(path));
  if (!document) return document.error();
  // Raw jobs carry no mapped options, and none of the request's options is warned about.
  return submitAsked(req, Mapped{}, CUPS_FORMAT_RAW, *document,
                     [&](const Error& why) { notHeld(req.Printer, why); });
}

void CupsBackend::notHeld(const std::string& printer, const Error& why) {
  {
    std::lock_guard lock(mu_);
    // Each printer is warned about once for the life of the backend; later refusals are silent.
    if (!unheld_.insert(printer).second) return;
  }
  log::Warn("printer does not hold jobs, they print as they are sent",
            {{"printer", printer}, {"err", why}});
}

Error CupsBackend::ReleaseJob(const Context&, const std::string& printer, int64_t job_id) {
  // cupsDoRequest frees the request, so it is not freed here.
  ipp_t* request = ippNewRequest(IPP_OP_RELEASE_JOB);
  const std::string uri = jobURI(job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  const ipp_status_t status = cupsLastError();
  // "Not possible" is CUPS's answer for a job that is not held (released already, or
  // ended); "not found" for one it has purged.
  if (status <= IPP_STATUS_OK_CONFLICTING || status == IPP_STATUS_ERROR_NOT_POSSIBLE ||
      status == IPP_STATUS_ERROR_NOT_FOUND) {
    return {};
  }
  return lastCupsError(Str("release job ", job_id, " on ", Quote(printer)));
}

std::string CupsBackend::PDFProgram() const { return {}; }

Result<std::vector<SpoolJob>> CupsBackend::FindProgramJobs(const Context&, const std::string&,
                                                           const std::string&) {
  return std::vector<SpoolJob>{};
}

Result<printer::JobStatus> CupsBackend::JobStatus(const Context&, int64_t job_id) {
  // An id below 1 is reported completed without asking the server.
  if (job_id < 1) return printer::JobStatus{kJobCompleted, ""};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = jobURI(job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  static const char* const kRequested[] = {"job-state", "job-state-message", "job-state-reasons"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                kRequested);
  IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  // A job the server no longer knows was purged after it ended.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return printer::JobStatus{kJobCompleted, ""};
  if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING)
    return lastCupsError(Str("status of job ", job_id));
  ipp_t* r = response.get();
  auto* state = ippFindAttribute(r, "job-state", IPP_TAG_ENUM);
  if (!state) return Error::New(Str("status of job ", job_id, ": no job-state"));
  const char* message =
      ippGetString(ippFindAttribute(r, "job-state-message", IPP_TAG_TEXT), 0, nullptr);
  return MapJobState(ippGetInteger(state, 0), message ? message : "",
                     strings(ippFindAttribute(r, "job-state-reasons", IPP_TAG_KEYWORD)));
}

Result<std::vector<SpoolJob>> CupsBackend::FindJobs(const Context& ctx, const std::string& printer,
                                                    const std::string& job_name) {
  auto jobs = listJobs(ctx, printer);
  if (!jobs) return jobs.error();
  std::vector<SpoolJob> found;
  for (const ListedJob& job : *jobs) {
    // A job left half-created has no document; only a finished one may have lost its
    // files since.
    if (job.Name == job_name) {
      // Every listed job with exactly this name is returned, in listing order. The fields are the
      // id, whether documents may be present, and whether the job is held.
      found.push_back({job.ID, job.Documents > 0 || job.State == IPP_JSTATE_COMPLETED,
                       job.State == IPP_JSTATE_HELD});
    }
  }
  return found;
}

Error CupsBackend::CancelJob(const Context&, const std::string& printer, int64_t job_id) {
  const ipp_status_t status =
      cupsCancelJob2(CUPS_HTTP_DEFAULT, printer.c_str(), static_cast<int>(job_id), 0);
  if (status <= IPP_STATUS_OK_CONFLICTING) return {};
  Error err = lastCupsError(Str("cancel job ", job_id, " on ", Quote(printer)));
  // "Not possible" is CUPS's answer for a job that has already completed, been cancelled
  // or aborted.
  if (status == IPP_STATUS_ERROR_NOT_POSSIBLE) return ErrJobEnded().WrapAs(err.message());
  return err;
}

ChangeStream CupsBackend::Watch(const Context& ctx) {
  // A queue of capacity one is handed to the caller and to the watch thread.
  auto stream = std::make_shared<BoundedQueue<Change>>(1);
  // Its own scope, so that the backend going away ends the watch as well.
  auto [watch_ctx, cancel] = WithCancel(ctx);
  std::lock_guard lock(mu_);
  // The thread and its cancel are kept in watchers_, so the destructor can end and join every
  // watch.
  watchers_.push_back(
      Watcher{cancel, std::jthread([this, watch_ctx, stream] { watch(watch_ctx, stream); })});
  return stream;
}

void CupsBackend::watch(Context ctx, ChangeStream stream) {
  // Without a Notifications factory the notifier is null. The notifier lives as long as this call,
  // which lasts as long as WatchChanges runs.
  std::unique_ptr<ChangeNotifier> notifier = Notifications ? Notifications() : nullptr;
  WatchChanges(ctx, stream,
               {.poll_every = PollEvery > Duration::zero() ? PollEvery : kDefaultPollEvery,
                .clock = &clock_,
                .list = [this](const Context& c) { return List(c); },
                .notifier = notifier.get(),
                // What the agent freed since the last time goes back to the system: the
                // last listing's copies of every printer's record and capabilities (read
                // afresh every 10 minutes), and after the first listing also what the
                // first listing and the hello left.
                .idle = ReleaseFreeMemory});
}

}  // namespace larkspire::printer::cups

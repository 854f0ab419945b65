/*
 * Stands in for the Windows print spooler in tests: an in-memory list of printer queues, each
 * holding its printer record, raw capability answers and jobs, all guarded by one mutex. Tests
 * shape state with the Set/Add/Remove calls and script trouble with FailNext, CrashBefore,
 * CrashAfter, OverstateCount and LimitWrites, then inspect Calls, Documents, Printed and Deleted.
 * Each spooler entry point takes the lock, and most go through callLocked, which counts the call
 * and applies queued failures and crashes. Enumeration calls remember their entries by the
 * caller's buffer address, to be read back with PrintersIn or JobsIn. A document opened with
 * StartDocPrinter stays spooling until EndDocPrinter clears that flag, and only then can
 * RunPrinter print it.
 */
#include "winspool/fake_spooler.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace larkspire::printer::winspool::testing {
namespace {

template <class T>
void appendLE(std::string& out, T v) {
  // Copies the value's object representation, so the bytes come out in the host's byte order.
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

}  // namespace

ReadChunk Bytes(std::string data, size_t piece) {
  // Hands out data in pieces of at most `size` bytes (and at most `piece` bytes when piece is
  // nonzero), then returns 0 once everything is read. For example, 10 bytes with piece 4 read as
  // 4, 4, 2, 0.
  return [data = std::move(data), piece, offset = size_t{0}](
             char* buf, size_t size) mutable -> Result<size_t> {
    size_t n = std::min(size, data.size() - offset);
    if (piece > 0) n = std::min(n, piece);
    std::copy_n(data.data() + offset, n, buf);
    offset += n;
    return n;
  };
}

std::string Slots(const std::vector<std::u16string>& names, size_t width) {
  std::string out;
  for (const std::u16string& name : names) {
    // Each name is cut or NUL-padded to exactly width units (2·width bytes); a name as long as the
    // slot gets no terminator.
    for (size_t u = 0; u < width; u++) appendLE<char16_t>(out, u < name.size() ? name[u] : u'\0');
  }
  return out;
}

std::string Pairs(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::string out;
  for (auto [a, b] : pairs) {
    appendLE(out, a);
    appendLE(out, b);
  }
  return out;
}

std::string Words(const std::vector<uint32_t>& values) {
  std::string out;
  for (uint32_t v : values) appendLE(out, v);
  return out;
}

void FakeSpooler::SetPrinter(rawPrinter printer, RawCaps caps) {
  std::lock_guard lock(mu_);
  // Replacing a known printer keeps its jobs; only the record and the capabilities change.
  if (Queue* q = queueLocked(printer.Name)) {
    q->printer = std::move(printer);
    q->caps = std::move(caps);
    return;
  }
  queues_.push_back({std::move(printer), std::move(caps), {}});
}

void FakeSpooler::RemovePrinter(const std::string& name) {
  std::lock_guard lock(mu_);
  // The queue's jobs go with it. Handles opened on it stay in open_ but stop resolving to a queue,
  // so later calls on them fail.
  std::erase_if(queues_, [&](const Queue& q) { return q.printer.Name == name; });
}

void FakeSpooler::RenamePrinter(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  // Open handles remember the old name, so after a rename they no longer find the queue.
  if (Queue* q = queueLocked(from)) q->printer.Name = to;
}

void FakeSpooler::SetStatus(const std::string& name, uint32_t status) {
  std::lock_guard lock(mu_);
  if (Queue* q = queueLocked(name)) q->printer.Status = status;
}

void FakeSpooler::SetDevMode(const std::string& name, std::string devmode) {
  std::lock_guard lock(mu_);
  if (Queue* q = queueLocked(name)) q->printer.DevMode = std::move(devmode);
}

void FakeSpooler::SetDefault(std::string name) {
  std::lock_guard lock(mu_);
  default_ = std::move(name);
}

void FakeSpooler::AddJob(const std::string& printer, rawJob job) {
  std::lock_guard lock(mu_);
  if (Queue* q = queueLocked(printer)) q->jobs.push_back(std::move(job));
}

void FakeSpooler::SetJobStatus(const std::string& printer, uint32_t job, uint32_t status) {
  std::lock_guard lock(mu_);
  if (Queue* q = queueLocked(printer)) {
    for (rawJob& j : q->jobs) {
      // Every job with this ID changes, not only the first.
      if (j.ID == job) j.Status = status;
    }
  }
}

void FakeSpooler::RemoveJob(const std::string& printer, uint32_t job) {
  std::lock_guard lock(mu_);
  if (Queue* q = queueLocked(printer))
    std::erase_if(q->jobs, [&](const rawJob& j) { return j.ID == job; });
}

std::vector<rawJob> FakeSpooler::Jobs(const std::string& printer) {
  std::lock_guard lock(mu_);
  Queue* q = queueLocked(printer);
  return q ? q->jobs : std::vector<rawJob>{};
}

void FakeSpooler::FailNext(const std::string& function, uint32_t code, int times) {
  std::lock_guard lock(mu_);
  // Entries queue per function and are used in order. Each entry fails `times` calls in a row, and
  // a times of 0 or less still fails once before being popped.
  failures_[function].emplace_back(code, times);
}

void FakeSpooler::BeforeEnum(std::function<void(int)> hook) {
  std::lock_guard lock(mu_);
  // The hook runs before every EnumPrinters and EnumJobs call and receives a call index, which
  // restarts at 0 here.
  before_enum_ = std::move(hook);
  enum_calls_ = 0;
}

void FakeSpooler::OverstateCount(uint32_t extra) {
  std::lock_guard lock(mu_);
  // Added to the count of any non-empty enumeration, while PrintersIn and JobsIn still return no
  // more entries than were stored.
  overstate_ = extra;
}

void FakeSpooler::LimitWrites(uint32_t max) {
  std::lock_guard lock(mu_);
  // WritePrinter accepts at most this many bytes per call. With 0 it reports nothing written and
  // records no write.
  write_limit_ = max;
}

void FakeSpooler::SetNextJobID(uint32_t id) {
  std::lock_guard lock(mu_);
  next_job_ = id;
}

void FakeSpooler::afterLocked(const std::string& function) {
  // Fires after the call's effect is applied, when this function's 1-based call count (already
  // raised by callLocked) equals nth. The caller holds mu_, and its lock guard releases the mutex
  // as Crash unwinds.
  if (crash_after_.first == function && calls_[function] == crash_after_.second) throw Crash{};
}

void FakeSpooler::CrashBefore(const std::string& function, int nth) {
  std::lock_guard lock(mu_);
  crash_before_ = {function, nth};
}

void FakeSpooler::CrashAfter(const std::string& function, int nth) {
  std::lock_guard lock(mu_);
  crash_after_ = {function, nth};
}

std::vector<std::string> FakeSpooler::RunPrinter(const std::string& printer) {
  std::lock_guard lock(mu_);
  std::vector<std::string> printed;
  Queue* q = queueLocked(printer);
  if (!q) return printed;
  std::erase_if(q->jobs, [&](const rawJob& j) {
    // Jobs that are paused, still spooling or being deleted stay queued; the rest leave in queue
    // order and are appended to the running printed_ log.
    if (j.Status & (kJobStatusPaused | kJobStatusSpooling | kJobStatusDeleting)) return false;
    printed.push_back(j.Document);
    return true;
  });
  printed_.insert(printed_.end(), printed.begin(), printed.end());
  return printed;
}

std::vector<std::string> FakeSpooler::Printed() const {
  std::lock_guard lock(mu_);
  return printed_;
}

int FakeSpooler::Calls(const std::string& function) const {
  std::lock_guard lock(mu_);
  // Unknown function names count as 0 without being added to calls_.
  auto it = calls_.find(function);
  return it == calls_.end() ? 0 : it->second;
}

void FakeSpooler::ResetCalls() {
  std::lock_guard lock(mu_);
  // Crash triggers compare against these counts, so after a reset nth counts from the reset.
  calls_.clear();
}

int FakeSpooler::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

int FakeSpooler::OpenHandles() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

int FakeSpooler::BadCloses() const {
  std::lock_guard lock(mu_);
  return bad_closes_;
}

std::vector<FakeSpooler::Document> FakeSpooler::Documents() const {
  std::lock_guard lock(mu_);
  return docs_;
}

std::vector<std::pair<std::string, uint32_t>> FakeSpooler::Deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

uint32_t FakeSpooler::LastJobsAsked() const {
  std::lock_guard lock(mu_);
  return last_jobs_asked_;
}

CallStatus FakeSpooler::callLocked(const std::string& function) {
  // The count rises before anything else, so crashed and failed calls are counted too, and nth in
  // CrashBefore is 1-based.
  calls_[function]++;
  if (crash_before_.first == function && calls_[function] == crash_before_.second) throw Crash{};
  auto it = failures_.find(function);
  if (it == failures_.end() || it->second.empty()) return {};
  auto& [code, times] = it->second.front();
  // code is copied first because popping the front destroys the entry the structured binding
  // refers to.
  const uint32_t failed = code;
  if (--times <= 0) it->second.pop_front();
  return CallStatus::Failed(failed);
}

FakeSpooler::Queue* FakeSpooler::queueLocked(const std::string& name) {
  for (Queue& q : queues_) {
    // This is a linear search, so if a rename leaves two queues with the same name, the first one
    // wins.
    if (q.printer.Name == name) return &q;
  }
  return nullptr;
}

FakeSpooler::Open* FakeSpooler::openLocked(PrinterHandle handle) {
  auto it = open_.find(handle);
  return it == open_.end() ? nullptr : &it->second;
}

void FakeSpooler::runHook(const std::function<void(int)>& hook, int& counter) {
  int call = 0;
  std::function<void(int)> run;
  {
    std::lock_guard lock(mu_);
    // The hook and its index are taken under the lock, but the hook runs after the lock is
    // released, so it may call back into the fake without deadlocking on mu_.
    call = counter++;
    run = hook;
  }
  if (run) run(call);
}

template <class T>
CallStatus FakeSpooler::fill(std::vector<T> entries, size_t record, size_t text, SpoolBuffer& buf,
                             uint32_t* needed, uint32_t* count,
                             std::map<const std::byte*, std::vector<T>>& filled) {
  *count = 0;
  *needed = static_cast<uint32_t>(entries.size() * (record + text));
  // Each entry needs record + text bytes, so three printers need 3 × (kPrinterInfo2Size + 64). A
  // short buffer fails with needed set and count 0.
  if (buf.size() < *needed) return CallStatus::Failed(kErrorInsufficientBuffer);
  // Nothing is stored for an empty list, so a later PrintersIn or JobsIn on this buffer sees
  // whatever an earlier fill left there.
  if (entries.empty()) return {};
  *count = static_cast<uint32_t>(entries.size()) + overstate_;
  // The buffer's bytes are never written; the entries are remembered by its address, and reusing
  // the buffer replaces them.
  filled[buf.data()] = std::move(entries);
  return {};
}

CallStatus FakeSpooler::EnumPrinters(SpoolBuffer& buf, uint32_t* needed, uint32_t* count) {
  runHook(before_enum_, enum_calls_);
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("EnumPrinters"); !st.ok) return st;
  std::vector<rawPrinter> printers;
  for (const Queue& q : queues_) printers.push_back(q.printer);
  return fill(std::move(printers), kPrinterInfo2Size, 64, buf, needed, count, printer_buffers_);
}

std::vector<rawPrinter> FakeSpooler::PrintersIn(const SpoolBuffer& buf, uint32_t count) {
  std::lock_guard lock(mu_);
  // operator[] yields an empty list for an address fill never saw.
  std::vector<rawPrinter> out = printer_buffers_[buf.data()];
  out.resize(std::min<size_t>(out.size(), count));
  return out;
}

CallStatus FakeSpooler::GetDefaultPrinter(char16_t* buf, uint32_t* size) {
  std::lock_guard lock(mu_);
  // A null buffer is a size query: it is counted but skips injected failures and crashes.
  if (!buf) {
    calls_["GetDefaultPrinter"]++;
  } else if (CallStatus st = callLocked("GetDefaultPrinter"); !st.ok) {
    return st;
  }
  if (default_.empty()) return CallStatus::Failed(2);
  const std::u16string name = ToUTF16(default_);
  // Sizes include the terminator, so a six-character name needs 7.
  if (!buf || *size < name.size() + 1) {
    *size = static_cast<uint32_t>(name.size() + 1);
    return CallStatus::Failed(kErrorInsufficientBuffer);
  }
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = u'\0';
  return {};
}

CallStatus FakeSpooler::OpenPrinter(const std::u16string& name, PrinterHandle* handle) {
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("OpenPrinter"); !st.ok) return st;
  const std::string utf8 = FromUTF16(name);
  if (!queueLocked(utf8)) return CallStatus::Failed(kErrorInvalidPrinterName);
  *handle = next_handle_++;
  open_[*handle] = Open{utf8};
  opens_++;
  return {};
}

void FakeSpooler::ClosePrinter(PrinterHandle handle) {
  std::lock_guard lock(mu_);
  calls_["ClosePrinter"]++;
  // Closing an unknown or already closed handle is counted in bad_closes_ instead of failing;
  // ClosePrinter takes no injected failures.
  if (open_.erase(handle) == 0) bad_closes_++;
}

CallStatus FakeSpooler::EnumJobs(PrinterHandle handle, uint32_t first, uint32_t number,
                                 SpoolBuffer& buf, uint32_t* needed, uint32_t* count) {
  runHook(before_enum_, enum_calls_);
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("EnumJobs"); !st.ok) return st;
  // Recorded before the handle is checked, so even a call on a bad handle shows how many jobs were
  // asked for.
  last_jobs_asked_ = number;
  Open* open = openLocked(handle);
  Queue* q = open ? queueLocked(open->printer) : nullptr;
  if (!q) return CallStatus::Failed(6);  // ERROR_INVALID_HANDLE
  std::vector<rawJob> jobs;
  // first is a position in the queue, not a job ID, and number caps how many jobs follow it.
  for (size_t i = first; i < q->jobs.size() && jobs.size() < number; i++)
    jobs.push_back(q->jobs[i]);
  return fill(std::move(jobs), kJobInfo1Size, 32, buf, needed, count, job_buffers_);
}

CallStatus FakeSpooler::GetJob(PrinterHandle handle, uint32_t job, SpoolBuffer& buf,
                               uint32_t* needed) {
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("GetJob"); !st.ok) return st;
  Open* open = openLocked(handle);
  Queue* q = open ? queueLocked(open->printer) : nullptr;
  if (!q) return CallStatus::Failed(6);  // ERROR_INVALID_HANDLE
  auto it =
      std::find_if(q->jobs.begin(), q->jobs.end(), [&](const rawJob& j) { return j.ID == job; });
  if (it == q->jobs.end()) return CallStatus::Failed(kErrorInvalidParameter);
  uint32_t count = 0;
  // GetJob reports a single job, so its count is discarded.
  return fill(std::vector<rawJob>{*it}, kJobInfo1Size, 32, buf, needed, &count, job_buffers_);
}

std::vector<rawJob> FakeSpooler::JobsIn(const SpoolBuffer& buf, uint32_t count) {
  std::lock_guard lock(mu_);
  std::vector<rawJob> out = job_buffers_[buf.data()];
  out.resize(std::min<size_t>(out.size(), count));
  return out;
}

uint32_t FakeSpooler::StartDocPrinter(PrinterHandle handle, const std::u16string& doc_name,
                                      const std::u16string& datatype, CallStatus* status) {
  std::lock_guard lock(mu_);
  *status = callLocked("StartDocPrinter");
  // Failure is signalled through status, with 0 returned as the job ID.
  if (!status->ok) return 0;
  Open* open = openLocked(handle);
  Queue* q = open ? queueLocked(open->printer) : nullptr;
  if (!q) {
    *status = CallStatus::Failed(6);
    return 0;
  }
  const uint32_t job = next_job_++;
  // The new job starts out spooling, so RunPrinter leaves it alone until EndDocPrinter clears that
  // bit.
  q->jobs.push_back({job, FromUTF16(doc_name), kJobStatusSpooling});
  // open->doc indexes docs_, and a negative value means no document is open on the handle.
  open->doc = static_cast<int>(docs_.size());
  docs_.push_back({open->printer, FromUTF16(doc_name), FromUTF16(datatype), "", job});
  return job;
}

CallStatus FakeSpooler::StartPagePrinter(PrinterHandle handle) {
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("StartPagePrinter"); !st.ok) return st;
  Open* open = openLocked(handle);
  return open && open->doc >= 0 ? CallStatus{} : CallStatus::Failed(6);
}

CallStatus FakeSpooler::WritePrinter(PrinterHandle handle, const void* data, uint32_t size,
                                     uint32_t* written) {
  std::lock_guard lock(mu_);
  *written = 0;
  if (CallStatus st = callLocked("WritePrinter"); !st.ok) return st;
  Open* open = openLocked(handle);
  if (!open || open->doc < 0) return CallStatus::Failed(6);
  *written = std::min(size, write_limit_);
  if (*written > 0) {
    docs_[open->doc].Data.append(static_cast<const char*>(data), *written);
    docs_[open->doc].Writes++;
  }
  // CrashAfter here fires with the data already recorded.
  afterLocked("WritePrinter");
  return {};
}

CallStatus FakeSpooler::EndPagePrinter(PrinterHandle handle) {
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("EndPagePrinter"); !st.ok) return st;
  // Only the handle is checked, not whether a document is open.
  if (!openLocked(handle)) return CallStatus::Failed(6);
  afterLocked("EndPagePrinter");
  return {};
}

CallStatus FakeSpooler::EndDocPrinter(PrinterHandle handle) {
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("EndDocPrinter"); !st.ok) return st;
  Open* open = openLocked(handle);
  if (!open || open->doc < 0) return CallStatus::Failed(6);
  Document& doc = docs_[open->doc];
  doc.Ended = true;
  if (Queue* q = queueLocked(doc.Printer)) {
    for (rawJob& j : q->jobs) {
      if (j.ID == doc.Job) j.Status &= ~kJobStatusSpooling;  // queued, waiting for the printer
    }
  }
  // Further writes on this handle now fail until another StartDocPrinter.
  open->doc = -1;
  afterLocked("EndDocPrinter");
  return {};
}

CallStatus FakeSpooler::AbortPrinter(PrinterHandle handle) {
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("AbortPrinter"); !st.ok) return st;
  Open* open = openLocked(handle);
  if (!open || open->doc < 0) return CallStatus::Failed(6);
  Document& doc = docs_[open->doc];
  doc.Aborted = true;
  if (Queue* q = queueLocked(doc.Printer))
    std::erase_if(q->jobs, [&](const rawJob& j) { return j.ID == doc.Job; });
  open->doc = -1;
  return {};
}

CallStatus FakeSpooler::SetJob(PrinterHandle handle, uint32_t job, uint32_t command) {
  std::lock_guard lock(mu_);
  if (CallStatus st = callLocked("SetJob"); !st.ok) return st;
  Open* open = openLocked(handle);
  Queue* q = open ? queueLocked(open->printer) : nullptr;
  if (!q) return CallStatus::Failed(kErrorInvalidParameter);
  auto it =
      std::find_if(q->jobs.begin(), q->jobs.end(), [&](const rawJob& j) { return j.ID == job; });
  if (it == q->jobs.end()) return CallStatus::Failed(kErrorInvalidParameter);
  // Command 1 sets the paused bit, 2 clears it, and 5 removes the job and records the printer and
  // ID in deleted_. Any other command fails and leaves the job as it was.
  switch (command) {
    case 1: it->Status |= kJobStatusPaused; break;
    case 2: it->Status &= ~kJobStatusPaused; break;
    case 5:
      q->jobs.erase(it);
      deleted_.emplace_back(open->printer, job);
      break;
    default: return CallStatus::Failed(kErrorInvalidParameter);
  }
  afterLocked("SetJob");
  return {};
}

int32_t FakeSpooler::DeviceCapabilities(const std::u16string& device, const std::u16string&,
                                        uint16_t capability, std::byte* out) {
  std::lock_guard lock(mu_);
  calls_["DeviceCapabilities"]++;
  // The second argument is ignored, and an unknown device answers -1.
  Queue* q = queueLocked(FromUTF16(device));
  if (!q) return -1;
  const RawCaps& c = q->caps;
  auto list = [&](const std::string& buf, int n, size_t slot) -> int32_t {
    // Nothing is copied when out is null or the count is 0 or less, but the count is still
    // returned as stored. Otherwise at most n slots are copied, and never more than the stored
    // bytes.
    if (out && n > 0)
      std::memcpy(out, buf.data(), std::min(buf.size(), static_cast<size_t>(n) * slot));
    return n;
  };
  switch (capability) {
    // Slot sizes are in bytes: 128 holds a 64-unit name, 48 a 24-unit bin name, 8 a pair of 32-bit
    // values and 4 one word.
    case 16: return list(c.PaperNames, c.PaperNamesN, 128);
    case 3: return list(c.PaperSizes, c.PaperSizesN, 8);
    case 12: return list(c.BinNames, c.BinNamesN, 48);
    case 13: return list(c.Resolutions, c.ResolutionsN, 8);
    case 34: return list(c.MediaNames, c.MediaNamesN, 128);
    case 33: return list(c.Nup, c.NupN, 4);
    // Scalar answers pass through as stored, so a test's -1 reaches the caller unchanged.
    case 4: return c.MinExtent;
    case 5: return c.MaxExtent;
    case 7: return c.Duplex;
    case 32: return c.Color;
    case 18: return c.Copies;
    case 22: return c.Collate;
    default: return -1;
  }
}

// Builds the text from the code alone; no system message is looked up.
std::string FakeSpooler::Message(uint32_t code) { return Str("spooler error ", code); }

}  // namespace larkspire::printer::winspool::testing

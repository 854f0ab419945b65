// A scripted spooler for the Windows backend's tests: printers, queues and driver tables
// set by hand; every call counted, every printer handle tracked from open to close; any
// call made to fail with a chosen error; lists that grow between the size call and the
// data call; WritePrinter that takes only part of what it is offered.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "printer/winspool/sys_api.h"

namespace larkspire::printer::winspool::testing {

// UTF-16 names in fixed slots of `width` units, as DeviceCapabilitiesW writes them.
std::string Slots(const std::vector<std::u16string>& names, size_t width);
// int32 pairs, as DC_PAPERSIZE and DC_ENUMRESOLUTIONS write them.
std::string Pairs(const std::vector<std::pair<int32_t, int32_t>>& pairs);
// uint32 values, as DC_NUP writes them.
std::string Words(const std::vector<uint32_t>& values);

// A raw document read from memory, `piece` bytes at most per read (0: as much as asked).
ReadChunk Bytes(std::string data, size_t piece = 0);

class FakeSpooler : public spooler {
 public:
  static constexpr uint32_t kErrorInvalidPrinterName = 1801;

  // A document as the spooler received it.
  struct Document {
    std::string Printer;
    std::string Name;
    std::string Datatype;
    std::string Data;
    uint32_t Job = 0;
    int Writes = 0;  // WritePrinter calls that took bytes
    bool Ended = false;
    bool Aborted = false;
  };

  // Adds or replaces (by name) a printer; `caps` are its driver's answers (buffers and
  // counts; the DEVMODE field is not used).
  void SetPrinter(rawPrinter printer, RawCaps caps = {});
  void RemovePrinter(const std::string& name);
  void RenamePrinter(const std::string& from, const std::string& to);
  void SetStatus(const std::string& name, uint32_t status);
  void SetDevMode(const std::string& name, std::string devmode);
  // Empty: no default printer.
  void SetDefault(std::string name);
  void AddJob(const std::string& printer, rawJob job);
  void SetJobStatus(const std::string& printer, uint32_t job, uint32_t status);
  void RemoveJob(const std::string& printer, uint32_t job);
  std::vector<rawJob> Jobs(const std::string& printer);

  // The next `times` calls of the function (by its Windows name without the W, e.g.
  // "EnumPrinters", "OpenPrinter", "WritePrinter") fail with `code`. GetDefaultPrinter's
  // size query (no buffer) is never made to fail.
  void FailNext(const std::string& function, uint32_t code, int times = 1);
  // Runs before every EnumPrinters / EnumJobs call, with the call's number (0 first);
  // lets a test change the list between the size call and the data call.
  void BeforeEnum(std::function<void(int call)> hook);
  // Successful EnumPrinters / EnumJobs calls report this many more entries than the
  // buffer holds.
  void OverstateCount(uint32_t extra);
  // WritePrinter takes at most this many bytes per call (0: none, though it succeeds).
  void LimitWrites(uint32_t max);
  void SetNextJobID(uint32_t id);

  // What a crash of the agent's process looks like to the code above the spooler: thrown
  // by a call, it unwinds the caller as the process's end would stop it, with no further
  // spooler call but the closing of its handles.
  struct Crash {};
  // The `nth` call (1 first) of the function throws Crash, before or after its effect.
  void CrashBefore(const std::string& function, int nth);
  void CrashAfter(const std::string& function, int nth);
  // The printer takes every job of its queue that is neither paused nor still spooling,
  // and the queue forgets it, as Windows does by default; their document names, in order.
  std::vector<std::string> RunPrinter(const std::string& printer);
  // Every document name RunPrinter printed, in order.
  std::vector<std::string> Printed() const;

  int Calls(const std::string& function) const;
  void ResetCalls();
  int Opens() const;
  // Handles opened and not yet closed; any close of a handle that was not open is counted
  // in BadCloses.
  int OpenHandles() const;
  int BadCloses() const;
  std::vector<Document> Documents() const;
  // (printer, job) pairs that SetJob deleted (JOB_CONTROL_DELETE); pause and resume set and
  // clear the job's paused bit.
  std::vector<std::pair<std::string, uint32_t>> Deleted() const;
  // The `number` argument of the last EnumJobs call.
  uint32_t LastJobsAsked() const;

  CallStatus EnumPrinters(SpoolBuffer& buf, uint32_t* needed, uint32_t* count) override;
  std::vector<rawPrinter> PrintersIn(const SpoolBuffer& buf, uint32_t count) override;
  CallStatus GetDefaultPrinter(char16_t* buf, uint32_t* size) override;
  CallStatus OpenPrinter(const std::u16string& name, PrinterHandle* handle) override;
  void ClosePrinter(PrinterHandle handle) override;
  CallStatus EnumJobs(PrinterHandle handle, uint32_t first, uint32_t number, SpoolBuffer& buf,
                      uint32_t* needed, uint32_t* count) override;
  CallStatus GetJob(PrinterHandle handle, uint32_t job, SpoolBuffer& buf,
                    uint32_t* needed) override;
  std::vector<rawJob> JobsIn(const SpoolBuffer& buf, uint32_t count) override;
  uint32_t StartDocPrinter(PrinterHandle handle, const std::u16string& doc_name,
                           const std::u16string& datatype, CallStatus* status) override;
  CallStatus StartPagePrinter(PrinterHandle handle) override;
  CallStatus WritePrinter(PrinterHandle handle, const void* data, uint32_t size,
                          uint32_t* written) override;
  CallStatus EndPagePrinter(PrinterHandle handle) override;
  CallStatus EndDocPrinter(PrinterHandle handle) override;
  CallStatus AbortPrinter(PrinterHandle handle) override;
  CallStatus SetJob(PrinterHandle handle, uint32_t job, uint32_t command) override;
  int32_t DeviceCapabilities(const std::u16string& device, const std::u16string& port,
                             uint16_t capability, std::byte* out) override;
  std::string Message(uint32_t code) override;

 private:
  struct Queue {
    rawPrinter printer;
    RawCaps caps;
    std::vector<rawJob> jobs;
  };
  struct Open {
    std::string printer;
    int doc = -1;  // index into docs_ of the document in progress
  };
  // Counts the call; the injected failure, if any. Caller holds mu_.
  CallStatus callLocked(const std::string& function);
  // Throws Crash when the call just completed is the one CrashAfter named.
  void afterLocked(const std::string& function);
  Queue* queueLocked(const std::string& name);
  Open* openLocked(PrinterHandle handle);
  // Fills a size-then-data buffer with `n` entries of `size` bytes (plus their text).
  template <class T>
  CallStatus fill(std::vector<T> entries, size_t record, size_t text, SpoolBuffer& buf,
                  uint32_t* needed, uint32_t* count,
                  std::map<const std::byte*, std::vector<T>>& filled);
  void runHook(const std::function<void(int)>& hook, int& counter);

  mutable std::mutex mu_;  // guards everything below
  std::vector<Queue> queues_;
  std::string default_;
  std::map<std::string, std::deque<std::pair<uint32_t, int>>> failures_;
  std::map<std::string, int> calls_;
  std::function<void(int)> before_enum_;
  int enum_calls_ = 0;
  uint32_t overstate_ = 0;
  uint32_t write_limit_ = UINT32_MAX;
  uint32_t next_job_ = 1;
  uint32_t last_jobs_asked_ = 0;
  PrinterHandle next_handle_ = 0x100;
  std::map<PrinterHandle, Open> open_;
  int opens_ = 0;
  int bad_closes_ = 0;
  std::vector<Document> docs_;
  std::vector<std::pair<std::string, uint32_t>> deleted_;
  std::pair<std::string, int> crash_before_{"", 0};
  std::pair<std::string, int> crash_after_{"", 0};
  std::vector<std::string> printed_;
  std::map<const std::byte*, std::vector<rawPrinter>> printer_buffers_;
  std::map<const std::byte*, std::vector<rawJob>> job_buffers_;
};

}  // namespace larkspire::printer::winspool::testing

// `sysAPI`, the production `api`: the buffer-size protocol, the raw document sequence,
// the driver queries and their error texts, written over `spooler`, a one-to-one image
// of the winspool.drv functions in platform-neutral types. The Windows build supplies the
// real `spooler` (sys_win32.cpp); tests supply a scripted one, so every error path and
// every handle's close is checked on any platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "printer/winspool/api.h"

namespace larkspire::printer::winspool {

// Outcome of one Windows call: success, or failure with the error it left for the thread.
struct CallStatus {
  bool ok = true;
  uint32_t code = 0;
  static CallStatus Failed(uint32_t code) { return {false, code}; }
};

inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;

// Sizes of the spooler's records on 64-bit Windows.
inline constexpr size_t kPrinterInfo2Size = 136;
inline constexpr size_t kJobInfo1Size = 96;
// Jobs read from one queue at most.
inline constexpr uint32_t kMaxQueueJobs = 512;

// An open printer handle, opaque outside the spooler that gave it.
using PrinterHandle = uintptr_t;

// A buffer for the size-then-data calls, aligned for the records the spooler puts in it.
class SpoolBuffer {
 public:
  SpoolBuffer() : SpoolBuffer(0) {}
  explicit SpoolBuffer(size_t size) : words_((size + 7) / 8), size_(size) {}
  std::byte* data() { return size_ ? reinterpret_cast<std::byte*>(words_.data()) : nullptr; }
  const std::byte* data() const {
    return size_ ? reinterpret_cast<const std::byte*>(words_.data()) : nullptr;
  }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

// The winspool.drv functions that sysAPI calls, with their arguments as sysAPI passes
// them. Text goes in and out as UTF-16.
class spooler {
 public:
  virtual ~spooler() = default;
  // EnumPrintersW(6, null, 2, buf, size, needed, count); an empty buffer is passed as null.
  virtual CallStatus EnumPrinters(SpoolBuffer& buf, uint32_t* needed, uint32_t* count) = 0;
  // The first `count` PRINTER_INFO_2W records of a buffer that EnumPrinters filled.
  virtual std::vector<rawPrinter> PrintersIn(const SpoolBuffer& buf, uint32_t count) = 0;
  // GetDefaultPrinterW(buf, size): size in UTF-16 units, NUL included; buf may be null.
  virtual CallStatus GetDefaultPrinter(char16_t* buf, uint32_t* size) = 0;
  virtual CallStatus OpenPrinter(const std::u16string& name, PrinterHandle* handle) = 0;
  virtual void ClosePrinter(PrinterHandle handle) = 0;
  // EnumJobsW(handle, first, number, 1, buf, size, needed, count).
  virtual CallStatus EnumJobs(PrinterHandle handle, uint32_t first, uint32_t number,
                              SpoolBuffer& buf, uint32_t* needed, uint32_t* count) = 0;
  // GetJobW(handle, job, 1, buf, size, needed); an empty buffer is passed as null.
  virtual CallStatus GetJob(PrinterHandle handle, uint32_t job, SpoolBuffer& buf,
                            uint32_t* needed) = 0;
  // The first `count` JOB_INFO_1W records of a buffer that EnumJobs or GetJob filled.
  virtual std::vector<rawJob> JobsIn(const SpoolBuffer& buf, uint32_t count) = 0;
  // StartDocPrinterW at level 1 with no output file; the new job's id, 0 on failure.
  virtual uint32_t StartDocPrinter(PrinterHandle handle, const std::u16string& doc_name,
                                   const std::u16string& datatype, CallStatus* status) = 0;
  virtual CallStatus StartPagePrinter(PrinterHandle handle) = 0;
  virtual CallStatus WritePrinter(PrinterHandle handle, const void* data, uint32_t size,
                                  uint32_t* written) = 0;
  virtual CallStatus EndPagePrinter(PrinterHandle handle) = 0;
  virtual CallStatus EndDocPrinter(PrinterHandle handle) = 0;
  virtual CallStatus AbortPrinter(PrinterHandle handle) = 0;
  // SetJobW(handle, job, 0, null, command).
  virtual CallStatus SetJob(PrinterHandle handle, uint32_t job, uint32_t command) = 0;
  // DeviceCapabilitiesW(device, port, capability, out, null); out may be null.
  virtual int32_t DeviceCapabilities(const std::u16string& device, const std::u16string& port,
                                     uint16_t capability, std::byte* out) = 0;
  // The system's message for an error code.
  virtual std::string Message(uint32_t code) = 0;
};

// The spooler of this computer (Windows only): winspool.drv from the system folder.
std::unique_ptr<spooler> SystemSpooler();

// `api` over a spooler. Holds no state of its own; safe to call from several tasks.
class sysAPI : public api {
 public:
  explicit sysAPI(spooler& calls) : calls_(calls) {}

  Result<std::string> defaultPrinter() override;
  Result<std::vector<rawJob>> enumJobs(const std::string& printer) override;
  Result<std::optional<rawJob>> getJob(const std::string& printer, uint32_t job) override;
  Result<std::vector<rawPrinter>> enumPrinters() override;
  RawCaps rawCaps(const std::string& printer, const std::string& port,
                  const std::string& devmode) override;
  Result<uint32_t> writeRaw(const std::string& printer, const std::string& document,
                            const ReadChunk& read) override;
  Error cancelJob(const std::string& printer, uint32_t job) override;
  Result<heldWrite> writeHeld(const std::string& printer, const std::string& document,
                              const ReadChunk& read) override;
  Error resumeJob(const std::string& printer, uint32_t job) override;

 private:
  // The raw document sequence; with `hold`, the job is paused before its first byte.
  Result<heldWrite> write(const std::string& printer, const std::string& document,
                          const ReadChunk& read, bool hold);
  // SetJobW with a command on one job of the printer.
  Error controlJob(const std::string& printer, uint32_t job, uint32_t command);
  struct Listed {
    SpoolBuffer buf;
    uint32_t count = 0;
  };
  // The buffer-size protocol of the enumerations: sizes, then data, growing the buffer
  // while the list grows in between (three data calls at most).
  Result<Listed> twoCall(const std::function<CallStatus(SpoolBuffer&, uint32_t*, uint32_t*)>& call);
  Error fail(CallStatus status);
  Result<PrinterHandle> openPrinter(const std::string& name);
  std::pair<std::string, int> listCap(const std::u16string& name, const std::u16string& port,
                                      uint16_t capability, size_t slot);

  spooler& calls_;
};

}  // namespace larkspire::printer::winspool

/*
 * Carries out the printer backend's spooler operations over the `spooler` call table: listing
 * printers and jobs, finding the default printer, pausing, resuming and cancelling jobs, sending
 * raw documents and reading driver capabilities. Methods that need a printer open it through
 * openPrinter and keep the handle in an OpenPrinter guard, which closes it on every return. Lists
 * go through twoCall, which sizes a SpoolBuffer and fills it. They are parsed only once the buffer
 * is long enough for the counted records. Failed calls become Errors through fail.
 */
#include "printer/winspool/sys_api.h"

#include <algorithm>

#include "base/text.h"
#include "printer/backend.h"

namespace larkspire::printer::winspool {
namespace {

constexpr int kBufferAttempts = 3;
constexpr uint32_t kJobControlPause = 1;
constexpr uint32_t kJobControlResume = 2;
constexpr uint32_t kJobControlDelete = 5;
// Raw documents go to the spooler this much at a time.
constexpr size_t kWriteChunk = 64 * 1024;

// A single shared error. It is wrapped with the call's name when a filled buffer is shorter than
// its record count needs, so PrintersIn and JobsIn are never asked to read past its end.
const Error& emptyBuffer() {
  static const Error e = Error::Sentinel("spooler returned an empty buffer");
  return e;
}

// DeviceCapabilitiesW capability numbers.
constexpr uint16_t kDCPaperNames = 16, kDCPaperSize = 3, kDCBinNames = 12, kDCEnumResolutions = 13,
                   kDCMediaTypeNames = 34, kDCNup = 33, kDCMinExtent = 4, kDCMaxExtent = 5,
                   kDCDuplex = 7, kDCColorDevice = 32, kDCCopies = 18, kDCCollate = 22;

// The text as a NUL-terminated Windows string; a text holding a NUL cannot be one.
Result<std::u16string> windowsText(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) {
    return Error::New(Str("text ", Quote(utf8), " holds a NUL character"));
  }
  return ToUTF16(utf8);
}

// Closes the handle on every way out of the scope that opened it.
class OpenPrinter {
 public:
  OpenPrinter(spooler& calls, PrinterHandle handle) : calls_(calls), handle_(handle) {}
  ~OpenPrinter() { calls_.ClosePrinter(handle_); }
  OpenPrinter(const OpenPrinter&) = delete;
  OpenPrinter& operator=(const OpenPrinter&) = delete;
  PrinterHandle get() const { return handle_; }

 private:
  spooler& calls_;
  PrinterHandle handle_;
};

}  // namespace

// Keeps the numeric code beside the system's message, so getJob can still recognise
// kErrorInvalidParameter after the conversion.
Error sysAPI::fail(CallStatus status) {
  return Error::WithCode(calls_.Message(status.code), static_cast<int>(status.code));
}

// The first call passes an empty buffer to learn the size, and each attempt then allocates exactly
// the size last reported. If the list grew in between, the data call fails with insufficient
// buffer and reports more: needed 1360 then 1496 gives a 1360-byte buffer, a failure, then a
// 1496-byte buffer. A reported size of 0 means an empty list. After three failed data calls the
// last failure is returned.
Result<sysAPI::Listed> sysAPI::twoCall(
    const std::function<CallStatus(SpoolBuffer&, uint32_t*, uint32_t*)>& call) {
  Listed out;
  uint32_t needed = 0;
  CallStatus status = call(out.buf, &needed, &out.count);
  if (!status.ok && status.code != kErrorInsufficientBuffer) return fail(status);
  for (int attempt = 0; attempt < kBufferAttempts; attempt++) {
    if (needed == 0) return Listed{};
    out.buf = SpoolBuffer(needed);
    out.count = 0;
    status = call(out.buf, &needed, &out.count);
    if (status.ok) return out;
    if (status.code != kErrorInsufficientBuffer) return fail(status);
  }
  return fail(status);
}

Result<std::vector<rawPrinter>> sysAPI::enumPrinters() {
  auto listed = twoCall([this](SpoolBuffer& buf, uint32_t* needed, uint32_t* count) {
    return calls_.EnumPrinters(buf, needed, count);
  });
  if (!listed) return listed.error().Wrap("EnumPrintersW");
  if (listed->count == 0) return std::vector<rawPrinter>{};
  // The buffer must hold every counted record before PrintersIn walks them: 3 printers need at
  // least 408 bytes.
  if (listed->buf.size() < size_t{listed->count} * kPrinterInfo2Size)
    return emptyBuffer().Wrap("EnumPrintersW");
  return calls_.PrintersIn(listed->buf, listed->count);
}

// The first call, with a null buffer, only reports the name's length in UTF-16 units, NUL
// included. Its status is ignored, and a length of 0 is taken as no default printer.
Result<std::string> sysAPI::defaultPrinter() {
  uint32_t size = 0;
  calls_.GetDefaultPrinter(nullptr, &size);
  if (size == 0) return Error::New("no default printer");
  std::u16string buf(size, u'\0');
  if (CallStatus status = calls_.GetDefaultPrinter(buf.data(), &size); !status.ok) {
    return fail(status).Wrap("GetDefaultPrinterW");
  }
  // The view stops at the first NUL, so the terminator the spooler wrote is not part of the name.
  return FromUTF16(std::u16string_view(buf.c_str()));
}

Result<PrinterHandle> sysAPI::openPrinter(const std::string& name) {
  auto wide = windowsText(name);
  Error err = wide.error();
  PrinterHandle handle = 0;
  if (wide) {
    CallStatus status = calls_.OpenPrinter(*wide, &handle);
    if (status.ok) return handle;
    err = fail(status);
  }
  return err.Wrap(Str("OpenPrinterW(", Quote(name), ")"));
}

Result<std::vector<rawJob>> sysAPI::enumJobs(const std::string& printer) {
  auto handle = openPrinter(printer);
  if (!handle) return handle.error();
  OpenPrinter open(calls_, *handle);
  const std::string context = Str("EnumJobsW(", Quote(printer), ")");
  auto listed = twoCall([&](SpoolBuffer& buf, uint32_t* needed, uint32_t* count) {
    return calls_.EnumJobs(open.get(), 0, kMaxQueueJobs, buf, needed, count);
  });
  if (!listed) return listed.error().Wrap(context);
  if (listed->count == 0) return std::vector<rawJob>{};
  if (listed->buf.size() < size_t{listed->count} * kJobInfo1Size)
    return emptyBuffer().Wrap(context);
  return calls_.JobsIn(listed->buf, listed->count);
}

Result<std::optional<rawJob>> sysAPI::getJob(const std::string& printer, uint32_t job) {
  auto handle = openPrinter(printer);
  if (!handle) return handle.error();
  OpenPrinter open(calls_, *handle);
  const std::string context = Str("GetJobW(", Quote(printer), ", ", job, ")");
  // GetJobW gives no count, so the lambda reports 1 on success and 0 otherwise to fit twoCall.
  auto got = twoCall([&](SpoolBuffer& buf, uint32_t* needed, uint32_t* count) {
    CallStatus status = calls_.GetJob(open.get(), job, buf, needed);
    *count = status.ok ? 1 : 0;
    return status;
  });
  // The spooler's answer for a job id its queue does not hold, as for SetJobW.
  if (!got && got.error().Code() == static_cast<int>(kErrorInvalidParameter))
    return std::optional<rawJob>();
  if (!got) return got.error().Wrap(context);
  if (got->buf.size() < kJobInfo1Size) return emptyBuffer().Wrap(context);
  return std::optional<rawJob>(calls_.JobsIn(got->buf, 1).front());
}

Result<uint32_t> sysAPI::writeRaw(const std::string& printer, const std::string& document,
                                  const ReadChunk& read) {
  auto written = write(printer, document, read, false);
  if (!written) return written.error();
  return written->ID;
}

Result<heldWrite> sysAPI::writeHeld(const std::string& printer, const std::string& document,
                                    const ReadChunk& read) {
  return write(printer, document, read, true);
}

// The steps run in the spooler's order. StartDocPrinter creates the job and returns its id, and
// the optional pause comes before StartPagePrinter and the first byte. Then come the data,
// EndPagePrinter and EndDocPrinter. A failed pause is kept in NotHeld and the document is still
// sent.
Result<heldWrite> sysAPI::write(const std::string& printer, const std::string& document,
                                const ReadChunk& read, bool hold) {
  auto handle = openPrinter(printer);
  if (!handle) return handle.error();
  OpenPrinter open(calls_, *handle);
  auto doc_name = windowsText(document);
  if (!doc_name) return doc_name.error();
  CallStatus status;
  const uint32_t job = calls_.StartDocPrinter(open.get(), *doc_name, u"RAW", &status);
  if (job == 0) {
    return fail(status).Wrap(
        "StartDocPrinterW (the driver may reject RAW data, use a Generic / Text Only queue)");
  }
  heldWrite out{job, {}};
  if (hold) {
    // Paused before any byte is in, so that no part of it prints before the caller has
    // recorded the job. The handle has the access StartDocPrinterW needed; pausing one's
    // own job needs no more, as its creator (the agent's account) holds the job's
    // administer right. A spooler or driver that refuses leaves the job printing as usual.
    if (CallStatus paused = calls_.SetJob(open.get(), job, kJobControlPause); !paused.ok) {
      out.NotHeld = fail(paused).Wrap(Str("SetJobW(", Quote(printer), ", ", job, ", pause)"));
    }
  }
  // Cancels the document on the open handle, ignoring that call's own status, and returns the
  // cause wrapped with the failing step.
  auto abort = [&](std::string_view what, Error cause) {
    calls_.AbortPrinter(open.get());
    return cause.Wrap(what);
  };
  if (status = calls_.StartPagePrinter(open.get()); !status.ok)
    return abort("StartPagePrinter", fail(status));
  // A piece at a time, so that memory does not grow with the document.
  std::vector<char> buf(kWriteChunk);
  for (;;) {
    auto got = read(buf.data(), buf.size());
    if (!got) return abort("read the document", got.error());
    if (*got == 0) break;
    // WritePrinter may take fewer bytes than offered, so the rest of the piece is offered again:
    // 65536 read, 40000 written, then 25536 offered. A piece is at most kWriteChunk, so left fits
    // in 32 bits.
    for (size_t offset = 0; offset < *got;) {
      const auto left = static_cast<uint32_t>(*got - offset);
      uint32_t written = 0;
      if (status = calls_.WritePrinter(open.get(), buf.data() + offset, left, &written);
          !status.ok) {
        return abort("WritePrinter", fail(status));
      }
      // A success that takes no bytes would repeat forever, so it ends the job.
      if (written == 0) return abort("WritePrinter", Error::New("the spooler accepted no bytes"));
      offset += written;
    }
  }
  if (status = calls_.EndPagePrinter(open.get()); !status.ok)
    return abort("EndPagePrinter", fail(status));
  if (status = calls_.EndDocPrinter(open.get()); !status.ok)
    return fail(status).Wrap("EndDocPrinter");
  return out;
}

Error sysAPI::cancelJob(const std::string& printer, uint32_t job) {
  return controlJob(printer, job, kJobControlDelete);
}

Error sysAPI::resumeJob(const std::string& printer, uint32_t job) {
  return controlJob(printer, job, kJobControlResume);
}

Error sysAPI::controlJob(const std::string& printer, uint32_t job, uint32_t command) {
  auto handle = openPrinter(printer);
  if (!handle) return handle.error();
  OpenPrinter open(calls_, *handle);
  CallStatus status = calls_.SetJob(open.get(), job, command);
  if (status.ok) return {};
  // The spooler's answer for a job id its queue does not hold any more: it ended.
  if (status.code == kErrorInvalidParameter) {
    return ErrJobEnded().WrapAs(
        Str("spooler job ", job, " is no longer in the queue of ", Quote(printer)));
  }
  return fail(status).Wrap(Str("SetJobW(", Quote(printer), ", ", job, ")"));
}

// The first call, with no output buffer, returns the entry count. slot is one entry's size in
// bytes, so 5 entries of 128 bytes need 640. A count below 1, such as -1 when the call fails,
// comes back with empty text. The smaller of the two answers is kept, so entries the second call
// did not write are not counted.
std::pair<std::string, int> sysAPI::listCap(const std::u16string& name, const std::u16string& port,
                                            uint16_t capability, size_t slot) {
  const int32_t n = calls_.DeviceCapabilities(name, port, capability, nullptr);
  if (n < 1) return {std::string(), n};
  std::string buf(static_cast<size_t>(n) * slot, '\0');
  const int32_t got =
      calls_.DeviceCapabilities(name, port, capability, reinterpret_cast<std::byte*>(buf.data()));
  return {std::move(buf), std::min(n, got)};
}

// If the printer or port name cannot be converted, only DevMode is filled. The scalar capabilities
// are the call's return as is, -1 included.
RawCaps sysAPI::rawCaps(const std::string& printer, const std::string& port,
                        const std::string& devmode) {
  RawCaps raw;
  raw.DevMode = devmode;
  auto name = windowsText(printer);
  auto wport = windowsText(port);
  if (!name || !wport) return raw;
  std::tie(raw.PaperNames, raw.PaperNamesN) = listCap(*name, *wport, kDCPaperNames, 128);
  std::tie(raw.PaperSizes, raw.PaperSizesN) = listCap(*name, *wport, kDCPaperSize, 8);
  std::tie(raw.BinNames, raw.BinNamesN) = listCap(*name, *wport, kDCBinNames, 48);
  std::tie(raw.Resolutions, raw.ResolutionsN) = listCap(*name, *wport, kDCEnumResolutions, 8);
  std::tie(raw.MediaNames, raw.MediaNamesN) = listCap(*name, *wport, kDCMediaTypeNames, 128);
  std::tie(raw.Nup, raw.NupN) = listCap(*name, *wport, kDCNup, 4);
  raw.MinExtent = calls_.DeviceCapabilities(*name, *wport, kDCMinExtent, nullptr);
  raw.MaxExtent = calls_.DeviceCapabilities(*name, *wport, kDCMaxExtent, nullptr);
  raw.Duplex = calls_.DeviceCapabilities(*name, *wport, kDCDuplex, nullptr);
  raw.Color = calls_.DeviceCapabilities(*name, *wport, kDCColorDevice, nullptr);
  raw.Copies = calls_.DeviceCapabilities(*name, *wport, kDCCopies, nullptr);
  raw.Collate = calls_.DeviceCapabilities(*name, *wport, kDCCollate, nullptr);
  return raw;
}

}  // namespace larkspire::printer::winspool

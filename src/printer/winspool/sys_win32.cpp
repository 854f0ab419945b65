// The spooler of this computer: the functions of winspool.drv, loaded from the system
// folder when first needed and looked up by name.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "base/win32.h"
#include "printer/winspool/backend.h"
#include "printer/winspool/devcaps.h"
#include "printer/winspool/sys_api.h"

namespace larkspire::printer::winspool {
namespace {

// Ties the record sizes that sysAPI checks buffers against, and the reinterpretation of char16_t
// text as wchar_t, to this platform's headers. A build where they differ fails to compile instead
// of misreading spooler buffers.
static_assert(sizeof(PRINTER_INFO_2W) == kPrinterInfo2Size);
static_assert(sizeof(JOB_INFO_1W) == kJobInfo1Size);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// Printers installed on this computer plus the printer connections of the current user.
constexpr DWORD kEnumFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;

// The functions of winspool.drv; a null entry is one the library lacks.
struct Functions {
  // Each pointer has the exact type of its Windows declaration, so calls through it are checked as
  // direct calls would be.
  decltype(&::EnumPrintersW) EnumPrintersW = nullptr;
  decltype(&::GetDefaultPrinterW) GetDefaultPrinterW = nullptr;
  decltype(&::OpenPrinterW) OpenPrinterW = nullptr;
  decltype(&::ClosePrinter) ClosePrinter = nullptr;
  decltype(&::EnumJobsW) EnumJobsW = nullptr;
  decltype(&::GetJobW) GetJobW = nullptr;
  decltype(&::StartDocPrinterW) StartDocPrinterW = nullptr;
  decltype(&::StartPagePrinter) StartPagePrinter = nullptr;
  decltype(&::WritePrinter) WritePrinter = nullptr;
  decltype(&::EndPagePrinter) EndPagePrinter = nullptr;
  decltype(&::EndDocPrinter) EndDocPrinter = nullptr;
  decltype(&::AbortPrinter) AbortPrinter = nullptr;
  decltype(&::SetJobW) SetJobW = nullptr;
  decltype(&::DeviceCapabilitiesW) DeviceCapabilitiesW = nullptr;
  decltype(&::FindFirstPrinterChangeNotification) FindFirstPrinterChangeNotification = nullptr;
  decltype(&::FindNextPrinterChangeNotification) FindNextPrinterChangeNotification = nullptr;
  decltype(&::FindClosePrinterChangeNotification) FindClosePrinterChangeNotification = nullptr;
};

// A null module, or a name the library does not export, leaves the entry null. The cast goes
// through void* to reach the declared pointer type.
template <class F>
void lookUp(HMODULE module, const char* name, F& out) {
  out = module ? reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)))
               : nullptr;
}

// Built once, on the first call, and shared after that; C++ makes that first initialisation safe
// across threads. The library is loaded by its full path in the system directory. If the directory
// cannot be read, or its path would not fit, no module is loaded, every entry stays null and the
// calls below report a missing function.
const Functions& functions() {
  static const Functions fns = [] {
    Functions f;
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    HMODULE module = nullptr;
    if (n > 0 && n < MAX_PATH)
      module = ::LoadLibraryW((std::wstring(dir, n) + L"\\winspool.drv").c_str());
    lookUp(module, "EnumPrintersW", f.EnumPrintersW);
    lookUp(module, "GetDefaultPrinterW", f.GetDefaultPrinterW);
    lookUp(module, "OpenPrinterW", f.OpenPrinterW);
    lookUp(module, "ClosePrinter", f.ClosePrinter);
    lookUp(module, "EnumJobsW", f.EnumJobsW);
    lookUp(module, "GetJobW", f.GetJobW);
    lookUp(module, "StartDocPrinterW", f.StartDocPrinterW);
    lookUp(module, "StartPagePrinter", f.StartPagePrinter);
    lookUp(module, "WritePrinter", f.WritePrinter);
    lookUp(module, "EndPagePrinter", f.EndPagePrinter);
    lookUp(module, "EndDocPrinter", f.EndDocPrinter);
    lookUp(module, "AbortPrinter", f.AbortPrinter);
    lookUp(module, "SetJobW", f.SetJobW);
    lookUp(module, "DeviceCapabilitiesW", f.DeviceCapabilitiesW);
    lookUp(module, "FindFirstPrinterChangeNotification", f.FindFirstPrinterChangeNotification);
    lookUp(module, "FindNextPrinterChangeNotification", f.FindNextPrinterChangeNotification);
    lookUp(module, "FindClosePrinterChangeNotification", f.FindClosePrinterChangeNotification);
    return f;
  }();
  return fns;
}

// Calls f with the thread's last error cleared first: a failure that sets no error of its
// own then reports 0 rather than an earlier call's error.
template <class F, class... Args>
auto call(F f, Args... args) {
  ::SetLastError(0);
  return f(args...);
}

// A call's outcome from its BOOL result and the thread's last error.
CallStatus outcome(BOOL ok) { return ok ? CallStatus{} : CallStatus::Failed(::GetLastError()); }
// Failure given for a function the library lacks, so fail produces the system's message for a
// missing procedure.
const CallStatus kMissing = CallStatus::Failed(ERROR_PROC_NOT_FOUND);

// A null string field, such as an unset comment, becomes empty text.
std::string text(const wchar_t* s) { return s ? NarrowUTF8(s) : std::string(); }
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
HANDLE handleOf(PrinterHandle h) { return reinterpret_cast<HANDLE>(h); }
// An empty SpoolBuffer yields null, which is how the sizing call passes no buffer.
LPBYTE bytes(SpoolBuffer& buf) { return reinterpret_cast<LPBYTE>(buf.data()); }

class SystemSpoolerImpl : public spooler {
 public:
  // Level 2 with no server name lists this computer. needed and count are copied back even on
  // failure, since twoCall reads needed after an insufficient-buffer answer.
  CallStatus EnumPrinters(SpoolBuffer& buf, uint32_t* needed, uint32_t* count) override {
    const auto& f = functions();
    if (!f.EnumPrintersW) return kMissing;
    DWORD n = 0, c = 0;
    CallStatus st = outcome(call(f.EnumPrintersW, kEnumFlags, nullptr, 2, bytes(buf),
                                 static_cast<DWORD>(buf.size()), &n, &c));
    *needed = n;
    *count = c;
    return st;
  }

  // The records sit at the start of the buffer, and their string and DEVMODE pointers point
  // further into it, so the buffer must outlive this loop. DevModeIn receives the whole buffer
  // along with the pointer. The caller has already checked that count records fit.
  std::vector<rawPrinter> PrintersIn(const SpoolBuffer& buf, uint32_t count) override {
    std::vector<rawPrinter> out;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (uint32_t i = 0; i < count; i++) {
      const PRINTER_INFO_2W& p = info[i];
      rawPrinter r{text(p.pPrinterName), text(p.pPortName), text(p.pDriverName), text(p.pComment),
                   text(p.pLocation),    p.Status,          p.Attributes};
      if (p.pDevMode) {
        r.DevMode =
            DevModeIn({buf.data(), buf.size()}, reinterpret_cast<const std::byte*>(p.pDevMode));
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // size goes in as the buffer length and comes back as the needed length in UTF-16 units, which
  // is how defaultPrinter's sizing call learns it.
  CallStatus GetDefaultPrinter(char16_t* buf, uint32_t* size) override {
    const auto& f = functions();
    if (!f.GetDefaultPrinterW) return kMissing;
    DWORD n = *size;
    CallStatus st = outcome(call(f.GetDefaultPrinterW, reinterpret_cast<wchar_t*>(buf), &n));
    *size = n;
    return st;
  }

  // No defaults are passed, so the handle is opened with default access.
  CallStatus OpenPrinter(const std::u16string& name, PrinterHandle* handle) override {
    const auto& f = functions();
    if (!f.OpenPrinterW) return kMissing;
    HANDLE h = nullptr;
    CallStatus st = outcome(call(f.OpenPrinterW, const_cast<wchar_t*>(wide(name)), &h, nullptr));
    *handle = reinterpret_cast<PrinterHandle>(h);
    return st;
  }

  // Does nothing if the library lacks the function; its result is not reported.
  void ClosePrinter(PrinterHandle handle) override {
    if (const auto& f = functions(); f.ClosePrinter) f.ClosePrinter(handleOf(handle));
  }

  CallStatus EnumJobs(PrinterHandle handle, uint32_t first, uint32_t number, SpoolBuffer& buf,
                      uint32_t* needed, uint32_t* count) override {
    const auto& f = functions();
    if (!f.EnumJobsW) return kMissing;
    DWORD n = 0, c = 0;
    CallStatus st = outcome(call(f.EnumJobsW, handleOf(handle), first, number, 1, bytes(buf),
                                 static_cast<DWORD>(buf.size()), &n, &c));
    *needed = n;
    *count = c;
    return st;
  }

  CallStatus GetJob(PrinterHandle handle, uint32_t job, SpoolBuffer& buf,
                    uint32_t* needed) override {
    const auto& f = functions();
    if (!f.GetJobW) return kMissing;
    DWORD n = 0;
    CallStatus st = outcome(
        call(f.GetJobW, handleOf(handle), job, 1, bytes(buf), static_cast<DWORD>(buf.size()), &n));
    *needed = n;
    return st;
  }

  std::vector<rawJob> JobsIn(const SpoolBuffer& buf, uint32_t count) override {
    std::vector<rawJob> out;
    const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buf.data());
    for (uint32_t i = 0; i < count; i++)
      out.push_back({info[i].JobId, text(info[i].pDocument), info[i].Status});
    return out;
  }

  uint32_t StartDocPrinter(PrinterHandle handle, const std::u16string& doc_name,
                           const std::u16string& datatype, CallStatus* status) override {
    const auto& f = functions();
    if (!f.StartDocPrinterW) {
      *status = kMissing;
      return 0;
    }
    // Document name, no output file, and the datatype. A job id of 0 is the call's only failure
    // signal, read together with the thread's last error.
    DOC_INFO_1W info{const_cast<wchar_t*>(wide(doc_name)), nullptr,
                     const_cast<wchar_t*>(wide(datatype))};
    const DWORD job =
        call(f.StartDocPrinterW, handleOf(handle), 1, reinterpret_cast<LPBYTE>(&info));
    *status = outcome(job != 0);
    return job;
  }

  CallStatus StartPagePrinter(PrinterHandle handle) override {
    const auto& f = functions();
    return f.StartPagePrinter ? outcome(call(f.StartPagePrinter, handleOf(handle))) : kMissing;
  }

  CallStatus WritePrinter(PrinterHandle handle, const void* data, uint32_t size,
                          uint32_t* written) override {
    const auto& f = functions();
    if (!f.WritePrinter) return kMissing;
    // n is the count the spooler accepted, which can be less than size.
    DWORD n = 0;
    CallStatus st =
        outcome(call(f.WritePrinter, handleOf(handle), const_cast<void*>(data), size, &n));
    *written = n;
    return st;
  }

  CallStatus EndPagePrinter(PrinterHandle handle) override {
    const auto& f = functions();
    return f.EndPagePrinter ? outcome(call(f.EndPagePrinter, handleOf(handle))) : kMissing;
  }

  CallStatus EndDocPrinter(PrinterHandle handle) override {
    const auto& f = functions();
    return f.EndDocPrinter ? outcome(call(f.EndDocPrinter, handleOf(handle))) : kMissing;
  }

  CallStatus AbortPrinter(PrinterHandle handle) override {
    const auto& f = functions();
    return f.AbortPrinter ? outcome(call(f.AbortPrinter, handleOf(handle))) : kMissing;
  }

  CallStatus SetJob(PrinterHandle handle, uint32_t job, uint32_t command) override {
    const auto& f = functions();
    // Level 0 with no buffer applies only the command, without changing the job's details.
    return f.SetJobW ? outcome(call(f.SetJobW, handleOf(handle), job, 0, nullptr, command))
                     : kMissing;
  }

  int32_t DeviceCapabilities(const std::u16string& device, const std::u16string& port,
                             uint16_t capability, std::byte* out) override {
    const auto& f = functions();
    // -1 matches the call's own failure value, so listCap treats a missing function like a failed
    // query.
    if (!f.DeviceCapabilitiesW) return -1;
    return call(f.DeviceCapabilitiesW, wide(device), wide(port), capability,
                reinterpret_cast<wchar_t*>(out), nullptr);
  }

  std::string Message(uint32_t code) override { return Win32Message(code); }
};

// Printers added, deleted or changed (their status too: the port monitor reports a paper
// jam or an offline device through SetPrinter) on the local print server.
constexpr DWORD kPrinterChanges = PRINTER_CHANGE_ADD_PRINTER | PRINTER_CHANGE_SET_PRINTER |
                                  PRINTER_CHANGE_DELETE_PRINTER |
                                  PRINTER_CHANGE_FAILED_CONNECTION_PRINTER;

// A change notification object on a handle to the local print server (OpenPrinterW with
// no name; the default access of such a handle, SERVER_ACCESS_ENUMERATE, is all that
// waiting for printer changes needs), waited on together with an event that a stop sets.
// A spooler that restarts invalidates both handles: FindNextPrinterChangeNotification
// then fails and the watch opens them afresh later.
class SpoolerNotifier : public ChangeNotifier {
 public:
  // Releases the notification and server handles; stop_ is released by its own owner.
  ~SpoolerNotifier() override { Close(); }

  Error Open(const Context&) override {
    // Closes any handles from an earlier Open first, so reopening after a spooler restart does not
    // keep stale ones.
    Close();
    const Functions& f = functions();
    // All five functions are checked here, so Wait and Close can call them without their own
    // checks.
    if (!f.OpenPrinterW || !f.ClosePrinter || !f.FindFirstPrinterChangeNotification ||
        !f.FindNextPrinterChangeNotification || !f.FindClosePrinterChangeNotification) {
      return Error::New("winspool.drv has no printer change notifications");
    }
    // The stop event is made once and kept across reopenings: manual reset, initially not set.
    if (!stop_) {
      stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!stop_) return Win32Error("CreateEventW", ::GetLastError());
    }
    HANDLE server = nullptr;
    if (!call(f.OpenPrinterW, nullptr, &server, nullptr)) {
      return Win32Error("OpenPrinterW(local print server)", ::GetLastError());
    }
    // Stored before the next step so that Close also releases it when
    // FindFirstPrinterChangeNotification fails.
    server_ = server;
    HANDLE change = call(f.FindFirstPrinterChangeNotification, server, kPrinterChanges, 0, nullptr);
    if (change == nullptr || change == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      // Wine's stub fails without setting an error.
      Error err = code ? Win32Error("FindFirstPrinterChangeNotification", code)
                       : Error::New(
                             "FindFirstPrinterChangeNotification: not supported by this "
                             "spooler (no handle and no error)");
      Close();
      return err;
    }
    change_ = change;
    return {};
  }

  Result<bool> Wait(const Context& ctx, Duration limit) override {
    if (!change_) return Error::New("printer change notifications are not open");
    ::ResetEvent(stop_.get());
    // The registration lives only for this wait and is reset before the result is examined.
    Context::Registration wake = ctx.OnDone([stop = stop_.get()] { ::SetEvent(stop); });
    // Rounded up so that a limit under a millisecond still waits rather than returning at once
    // (1.5 ms becomes 2). It is then clamped to 0 through INFINITE - 1, so a negative limit waits
    // 0 and a very long one never turns into an endless wait.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    const DWORD timeout = static_cast<DWORD>(std::clamp<int64_t>(ms, 0, int64_t{INFINITE} - 1));
    // With both signalled, the wait reports the lower index, so a change wins over a stop.
    HANDLE handles[2] = {change_, stop_.get()};
    const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, timeout);
    wake.Reset();
    if (woke == WAIT_OBJECT_0) {
      // Also makes the object wait again for the next change.
      DWORD what = 0;
      // what receives the change flags, which are not used.
      if (!call(functions().FindNextPrinterChangeNotification, change_, &what, nullptr, nullptr)) {
        return Win32Error("FindNextPrinterChangeNotification", ::GetLastError());
      }
      return true;
    }
    // A stop and a timeout both report no change; only WAIT_FAILED and other results are errors.
    if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_TIMEOUT) return false;
    return Win32Error("WaitForMultipleObjects", ::GetLastError());
  }

  void Close() override {
    const Functions& f = functions();
    // Each handle is released only if set, and it is set only after Open has checked the functions
    // it calls.
    if (change_) f.FindClosePrinterChangeNotification(change_);
    if (server_) f.ClosePrinter(server_);
    change_ = nullptr;
    server_ = nullptr;
  }

 private:
  HANDLE server_ = nullptr;
  HANDLE change_ = nullptr;
  UniqueHandle stop_;  // set by a stop; manual reset
};

}  // namespace

std::unique_ptr<ChangeNotifier> NewSpoolerNotifier() { return std::make_unique<SpoolerNotifier>(); }

std::unique_ptr<spooler> SystemSpooler() { return std::make_unique<SystemSpoolerImpl>(); }

}  // namespace larkspire::printer::winspool

#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "base/process_output.h"
#include "base/wake.h"
#include "base/win32.h"

namespace larkspire {

namespace {

// An attribute list for CreateProcessW, deleted on every path out.
class AttributeList {
 public:
  AttributeList() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    if (::InitializeProcThreadAttributeList(get(), 1, 0, &size)) ready_ = true;
  }
  ~AttributeList() {
    if (ready_) ::DeleteProcThreadAttributeList(get());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  explicit operator bool() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }

 private:
  std::vector<char> buf_;
  bool ready_ = false;
};

}  // namespace

struct Process::Impl {
  UniqueHandle job;  // holds the child and everything it starts; closing it ends them
  UniqueHandle process;
  UniqueHandle output;  // read end of the captured output, read by `reader`
  DWORD pid = 0;
  bool reaped = false;
  CapturedOutput captured;  // written by `reader` until it is joined
  std::thread reader;

  explicit Impl(size_t max_output) : captured(max_output) {}
  ~Impl() { kill(); }

  void read() {
    char buf[16 * 1024];
    DWORD got = 0;
    // Ends when the last writer has gone (the tree ended) or the pipe broke.
    while (::ReadFile(output.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      captured.Add(std::string_view(buf, got));
    }
  }
  // Ends the tree and waits until the child is gone and its output read to the end.
  void finish() {
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    if (reader.joinable()) reader.join();
    output.reset();
    reaped = true;
  }
  void kill() {
    if (!reaped) finish();
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

Result<Process> Process::Start(const ProcessOptions& opt) {
  if (opt.argv.empty()) return Error::New("start: no program given");
  const std::string& program = opt.argv[0];
  const std::string what = "start " + program;

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle read_end, write_end;
  if (opt.output_file.empty()) {
    if (!::CreatePipe(read_end.put(), write_end.put(), &inheritable, 0)) return LastFileError(what);
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    write_end.reset(::CreateFileW(opt.output_file.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write_end) return LastFileError("open " + PathString(opt.output_file)).Wrap(what);
  }
  UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!input) return LastFileError(what);

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return LastFileError(what);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return LastFileError(what);
  }

  // Only these two handles are passed on, so that a child started at the same time by
  // another thread cannot hold this one's output pipe open.
  AttributeList attrs;
  HANDLE inherited[2] = {input.get(), write_end.get()};
  if (!attrs || !::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                             inherited, sizeof inherited, nullptr, nullptr)) {
    return LastFileError(what);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = write_end.get();
  si.StartupInfo.hStdError = write_end.get();
  si.lpAttributeList = attrs.get();

  const std::wstring app = WideFromUTF8(program);
  std::wstring cmd = WideFromUTF8(WindowsCommandLine(opt.argv));
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        opt.dir.empty() ? nullptr : opt.dir.c_str(), &si.StartupInfo, &pi)) {
    return LastFileError(what);
  }
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    Error err = LastFileError(what);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return err;
  }
  auto impl = std::make_unique<Impl>(opt.max_output);
  impl->job = std::move(job);
  impl->process = std::move(process);
  impl->pid = pi.dwProcessId;
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    return LastFileError(what);  // impl's end ends the job
  }
  // The child holds its own copies now; the pipe reports its end once the tree's last
  // copy closes.
  write_end.reset();
  if (read_end) {
    impl->output = std::move(read_end);
    impl->reader = std::thread([p = impl.get()] { p->read(); });
  }
  return Process(std::move(impl));
}

bool Process::running() const { return impl_ && !impl_->reaped; }

int Process::pid() const { return running() ? static_cast<int>(impl_->pid) : 0; }

Result<ProcessResult> Process::Wait(const Context& ctx) {
  if (!running()) return Error::New("wait: no child process running");
  Impl& p = *impl_;
  auto wake = WakeHandle::For(ctx);
  if (!wake) return wake.error().Wrap("wait for " + std::to_string(p.pid));
  const HANDLE handles[2] = {p.process.get(), wake->native()};
  const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (r != WAIT_OBJECT_0) {
    Error err =
        r == WAIT_OBJECT_0 + 1 ? ctx.Err() : LastFileError("wait for " + std::to_string(p.pid));
    p.finish();
    return err;
  }
  // Whatever the child left running ends with it.
  p.finish();
  DWORD code = 0;
  ::GetExitCodeProcess(p.process.get(), &code);
  return p.captured.Take(static_cast<int>(code));
}

void Process::Terminate() {
  if (running()) ::TerminateJobObject(impl_->job.get(), 1);
}

void Process::Kill() {
  if (running()) impl_->finish();
}

}  // namespace larkspire

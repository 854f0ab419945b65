#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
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

// The captured output, read on a thread of its own until the pipe's last writer has gone.
// Shared with that thread, which may outlive the Process: a writer outside the child's job
// (a handle passed to another process) can keep the pipe open past any wait.
struct OutputReader {
  UniqueHandle pipe;
  UniqueHandle done;    // manual-reset event, set when the thread has stopped reading
  UniqueHandle thread;  // the reading thread, for CancelSynchronousIo
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards captured
  CapturedOutput captured;

  OutputReader(UniqueHandle p, size_t max) : pipe(std::move(p)), captured(max) {}

  void run() {
    char buf[16 * 1024];
    DWORD got = 0;
    // Ends when the last writer has gone, the pipe broke, or the read was cancelled.
    while (!stop && ::ReadFile(pipe.get(), buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(mu);
      captured.Add(std::string_view(buf, got));
    }
    ::SetEvent(done.get());
  }

  static DWORD WINAPI main(void* arg) {
    std::unique_ptr<std::shared_ptr<OutputReader>> self(
        static_cast<std::shared_ptr<OutputReader>*>(arg));
    (*self)->run();
    return 0;
  }

  // Waits up to `limit` for the thread to read to the end; then stops it where it reads.
  // A read that cannot be cancelled leaves the thread to end with the pipe, on its own.
  void finish(DWORD limit_ms) {
    if (::WaitForSingleObject(done.get(), limit_ms) == WAIT_OBJECT_0) return;
    stop = true;
    // It may be between two reads when asked, so it is asked again while it reads on.
    for (int attempt = 0; attempt < 20; ++attempt) {
      ::CancelSynchronousIo(thread.get());
      if (::WaitForSingleObject(done.get(), 50) == WAIT_OBJECT_0) return;
    }
  }

  ProcessResult take(int exit_code) {
    std::lock_guard lock(mu);
    return captured.Take(exit_code);
  }
};

DWORD milliseconds(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

struct Process::Impl {
  UniqueHandle job;  // holds the child and everything it starts; closing it ends them
  UniqueHandle process;
  DWORD pid = 0;
  bool reaped = false;
  Duration grace{0};
  std::shared_ptr<OutputReader> reader;  // null when the output goes to a file
  std::string partial;                   // what a failed Wait had read

  ~Impl() { kill(); }

  // Ends the tree and waits, at most `grace` in all, for the child to be gone and its
  // output read to the end.
  void finish() {
    ::TerminateJobObject(job.get(), 1);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const auto left = [&] { return milliseconds(deadline - std::chrono::steady_clock::now()); };
    ::WaitForSingleObject(process.get(), left());
    if (reader) reader->finish(left());
    reaped = true;
  }
  void kill() {
    if (!reaped) finish();
  }
  // The output read so far, kept for PartialOutput after a failed Wait.
  Error failed(Error err) {
    if (reader) partial = reader->take(0).output;
    return err;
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
  auto impl = std::make_unique<Impl>();
  impl->grace = opt.output_grace;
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
    auto reader = std::make_shared<OutputReader>(std::move(read_end), opt.max_output);
    reader->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!reader->done) return LastFileError(what);  // impl's end ends the job
    auto arg = std::make_unique<std::shared_ptr<OutputReader>>(reader);
    reader->thread.reset(::CreateThread(nullptr, 0, &OutputReader::main, arg.get(), 0, nullptr));
    if (!reader->thread) return LastFileError(what);
    arg.release();  // the thread's now
    impl->reader = std::move(reader);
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
    return p.failed(std::move(err));
  }
  // Whatever the child left running ends with it.
  p.finish();
  auto code = ExitCode(p.process.get());
  if (!code) return p.failed(code.error().Wrap("wait for " + std::to_string(p.pid)));
  if (!p.reader) return ProcessResult{*code, "", false};
  return p.reader->take(*code);
}

std::string Process::PartialOutput() const { return impl_ ? impl_->partial : std::string(); }

void Process::Terminate() {
  if (running()) ::TerminateJobObject(impl_->job.get(), 1);
}

void Process::Kill() {
  if (running()) impl_->finish();
}

}  // namespace larkspire

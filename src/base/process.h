// Child processes: runs a program with its arguments (never through a shell), collects
// its combined standard output and error up to a bound, and ends it on a time limit, on
// its context's end, or when its owner lets go. Whatever the child starts ends with it:
// the child leads its own process group on POSIX and is in a job object on Windows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace larkspire {

struct ProcessOptions {
  // argv[0] is the program's path; it is not searched for on PATH.
  std::vector<std::string> argv;
  // The child's working folder; empty: this process's.
  std::filesystem::path dir;
  // Empty: standard output and error are captured together (see ProcessResult).
  // Otherwise both are appended to this file, which is created if missing (private to
  // the owner on POSIX, with the folder's access list on Windows).
  std::filesystem::path output_file;
  // Captured bytes kept; the rest is read and dropped so the child never blocks on it.
  size_t max_output = 64 * 1024;
  // Once the child has exited or was ended, how much longer Wait reads the output that
  // something outside the child's tree still holds open (a process that left it, a
  // handle passed on, a process that does not end); then Wait returns what it read.
  Duration output_grace = std::chrono::seconds(5);
  // RunProcess only: a time limit measured on `clock`; zero means none.
  Duration timeout{0};
  const Clock* clock = &Clock::Real();
};

struct ProcessResult {
  // The exit status; on POSIX a child ended by a signal gives 128 + the signal's number,
  // as shells report it.
  int exit_code = 0;
  // Standard output and error as written, at most max_output bytes.
  std::string output;
  // True when the child wrote more than max_output bytes.
  bool output_truncated = false;
};

// One started child. Ends the child's whole tree when destroyed while it still runs.
// Used from one thread at a time; to stop a Wait from elsewhere, end its context.
class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  // Starts opt.argv. Standard input is empty. A program that cannot be started is an
  // error ("start <program>: <cause>"; Is errors::NotFound() when it does not exist).
  static Result<Process> Start(const ProcessOptions& opt);

  // True from Start until Wait returned or the child was killed.
  bool running() const;
  // The child's process id; 0 when not running.
  int pid() const;

  // Waits for the child to exit while reading its captured output; then ends whatever
  // the child left running and returns, reading the output for opt.output_grace more at
  // most. If `ctx` ends first, the tree is ended and the result is ctx's error. An exit
  // status that cannot be read is an error too. Captured output is read only while Wait
  // runs: a child that writes more than a pipe holds pauses until then.
  Result<ProcessResult> Wait(const Context& ctx);
  // What the child wrote before a Wait that failed; empty until then.
  std::string PartialOutput() const;

  // Asks the child's tree to end: SIGTERM to its process group. Windows has no such
  // request for a child without a window, so there the tree ends at once (exit status
  // 1). Wait collects the child afterwards.
  void Terminate();

  // Ends the child's tree at once and reaps the child; the output is dropped.
  void Kill();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs opt.argv to completion within opt.timeout (on opt.clock) and ctx. A child still
// running when the limit passes is ended with its tree, and the error is "timed out
// after <timeout>", which Is errors::DeadlineExceeded(); when ctx ends first, ctx's error.
// A non-zero exit status is a result, not an error.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opt);

// The command line that gives back `argv` when split the way CommandLineToArgvW and the
// Microsoft C runtime do it: arguments with blanks, tabs or double quotes (and empty
// ones) are quoted, backslashes doubled where a double quote follows them. Used to
// start programs on Windows; works on UTF-8 text.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace larkspire

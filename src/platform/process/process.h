// Child processes started from argv arrays. Every process starts in a session
// (Windows: process group) of its own, so that ending a command ends all that it
// started. On Linux that is the whole descendant set: the session, the group,
// the processes below it by parentage and the orphans it left (see
// BecomeChildSubreaper); it is ended when the first process ends and by
// KillTree. A child holds no descriptor of ours but its standard streams.
// Standard input is the null device unless a pipe is asked for; standard
// output and standard error go to the given sinks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/process/confine.h"

namespace vantrel::platform::process {

// Receives output as it arrives, on the process's reader thread.
using Sink = std::function<void(std::string_view)>;

struct Options {
  // argv[0] is the program; without a path separator it is looked up on the
  // search path of this program's environment.
  std::vector<std::string> argv;
  // Working folder; empty keeps this program's.
  std::string dir;
  // The whole environment as "KEY=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Empty sinks send that stream to the null device.
  Sink stdout_sink;
  Sink stderr_sink;
  // Standard input from a pipe fed by Write (a server speaking over its
  // streams); false keeps the null device, which commands must not block on.
  bool stdin_pipe = false;
  // Set: the child runs confined (see confine.h) where the system can.
  std::shared_ptr<const Confinement> confinement;
};

struct ExitStatus {
  int code = 0;    // exit code; -1 when ended by a signal
  int signal = 0;  // the ending signal, 0 when the process exited
  bool Success() const { return code == 0 && signal == 0; }
};

class Process {
 public:
  // Starts the process. Fails when the program cannot be found or run, or the
  // working folder does not exist.
  static Result<std::unique_ptr<Process>> Start(Options options);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A process still running is ended with its whole group, so that neither a
  // child nor a reader thread outlives this object.
  ~Process();

  int Pid() const;

  // Blocks until the process has ended and its output is read to the end.
  ExitStatus Wait();
  // nullopt when the process is still running after the timeout.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds timeout);
  // As Wait, but when ctx ends first the whole group is killed and the result
  // is ctx's error ("context deadline exceeded" / "context canceled").
  Result<ExitStatus> Wait(const Context& ctx);

  // Writes all of data to the standard-input pipe, blocking while the pipe
  // is full. Fails without a pipe, after CloseStdin, or once the child has
  // closed its end (never a SIGPIPE for this program). Safe from several
  // threads: writes are whole and never interleave.
  Status Write(std::string_view data);
  // Closes our end of the pipe, so the child reads the end of its input.
  void CloseStdin();

  // Kills every process of the command's tree; does nothing once the
  // process has been waited for.
  void KillTree();
  bool Done() const;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A run to the end with both streams captured.
struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};
// Runs argv to its end (sinks of options are replaced by capture); the group
// is killed when ctx ends first, and the error is then ctx's.
Result<Output> Run(const Context& ctx, Options options);

struct DetachedOptions {
  std::vector<std::string> argv;
  std::string dir;
  std::optional<std::vector<std::string>> env;
  // Files that receive standard output and standard error (created or
  // truncated).
  std::string stdout_path;
  std::string stderr_path;
  // As in Options; a detached child is not ended when we end.
  std::shared_ptr<const Confinement> confinement;
};
// Starts a process that nobody waits for: it runs in a session of its own and
// outlives this program, and neither it nor what it starts is ended with
// another command. Returns its process id.
Result<int> StartDetached(const DetachedOptions& options);

// The argv that runs one text of shell script: "/bin/sh -c <text>" (Windows:
// PowerShell, non-interactive, with UTF-8 output). The text stays one argument.
std::vector<std::string> ShellArgv(std::string_view script);
// The argv for a detached shell command: "/bin/sh -c <text>" (Windows: the text
// as the one command of cmd.exe).
std::vector<std::string> DetachedShellArgv(std::string_view script);

// Makes this program the reaper of the orphans of everything it starts
// (Linux: a child subreaper), so that a command's processes that outlive
// their parents are still found and ended with the command; adopted orphans
// nobody waits for are reaped periodically. Called once at program start;
// false where the system has no such thing.
bool BecomeChildSubreaper();

// Notes every process that Process::Start starts from now on (detached ones
// not) in a file of its own in dir, removed once the process has been reaped,
// so that the next life of this program can end what this one left running
// when it was killed (EndRecordedChildren). Empty stops the notes. On Linux a
// child also ends at once when this program dies, by its parent-death signal;
// the notes reach what that child started. Nothing on Windows.
Status RecordChildrenIn(const std::string& dir);

// Ends what the processes noted in dir still have running, then removes the
// notes: a noted process with the same id and start time in this boot, with
// its session, its group and what descends from them; for a noted process
// that is gone, the members of its session and group (its id stays taken
// while they live). A note of an id that another process has now, or of an
// earlier boot, ends nothing. Call it only while no other program of ours
// uses dir. Returns how many processes were ended.
int EndRecordedChildren(const std::string& dir);

// This program's environment as "KEY=value" entries.
std::vector<std::string> Environ();

}  // namespace vantrel::platform::process

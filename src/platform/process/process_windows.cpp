/*
 * Starts commands through CreateProcessW, feeds their output to sinks and ends their process trees
 * by running taskkill. Process::Start, StartDetached and the taskkill helper all go through
 * create(). For a Process, reader threads drain the output pipes, and a waiter thread joins them,
 * waits for the process and publishes its exit status under mu. Wait, WaitFor and Done rest on
 * that published end, and the destructor kills the tree and joins the waiter before the shared
 * Impl goes away.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "platform/process/process.h"
#include "platform/process/process_end.h"

namespace vantrel::platform::process {
namespace {

// The first call only measures. The length is passed explicitly, so n counts no terminator. An
// empty string returns early because the conversion fails on length 0.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Must run right after the failed call, before another Windows call replaces the thread's last
// error.
std::string lastErrorText(const char* what) {
  return fmt::format("{}: Windows error {}", what, ::GetLastError());
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the line and shift those after
  // it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself: one
      // backslash and a quote become three backslashes and a quote. Before other characters they
      // stay as they are.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// cmd.exe does not parse its command line by the usual rules: after "/s /c"
// it drops the first and last quote and runs what lies between as it is, so
// the command text is passed whole and unchanged.
std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  bool cmd = !argv.empty() && text::EndsWith(text::ToLower(argv[0]), "cmd.exe");
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    // Only a last argument directly after /c is taken as command text: cmd.exe, /s, /c, echo "a b"
    // gives cmd.exe /s /c "echo "a b"", with the inner quotes not escaped.
    if (cmd && i == argv.size() - 1 && i > 0 && text::ToLower(argv[i - 1]) == "/c") {
      line += L'"' + widen(argv[i]) + L'"';
    } else {
      appendQuoted(line, widen(argv[i]));
    }
  }
  return line;
}

// Each entry ends in a NUL and one more NUL ends the block: A=1 and B=2 become A=1\0B=2\0\0. The
// text is wide, so create() must pass CREATE_UNICODE_ENVIRONMENT.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    block += widen(e);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Sole owner of a Windows handle. reset() accepts both failure values, null and
// INVALID_HANDLE_VALUE, and leaves null behind, so closing twice does no harm.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h = o.h;
    o.h = nullptr;
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
};

Handle nullDevice(bool write) {
  // The TRUE makes the handle inheritable; without it the child could not use it as a standard
  // stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

Handle outputFile(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // CREATE_ALWAYS empties an existing file. The share flags let others read the output while the
  // command still writes it.
  return Handle(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct Started {
  Handle process;
  DWORD pid = 0;
};

// The three stream handles are borrowed and must be inheritable; the caller closes them. Without
// env the child gets this program's environment, and with an empty dir its current directory.
Result<Started> create(const std::vector<std::string>& argv, const std::string& dir,
                       const std::optional<std::vector<std::string>>& env, HANDLE in, HANDLE out,
                       HANDLE err) {
  if (argv.empty()) return Fail(kInvalidArgument, "exec: no command");
  std::wstring line = commandLine(argv);
  std::wstring wdir = widen(dir);
  std::wstring block = env ? environmentBlock(*env) : std::wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  // CreateProcessW may write into the command line, so it gets the mutable buffer of line. With no
  // application name given, the program is taken from the line's first token.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                        env ? block.data() : nullptr, dir.empty() ? nullptr : wdir.c_str(), &si,
                        &pi)) {
    return Fail(kIO, lastErrorText(("exec " + argv[0]).c_str()));
  }
  ::CloseHandle(pi.hThread);
  return Started{Handle(pi.hProcess), pi.dwProcessId};
}

// taskkill ends the whole tree under the process id, as a group kill does.
void taskkillTree(DWORD pid) {
  std::vector<std::string> argv = {"taskkill", "/F", "/T", "/PID", std::to_string(pid)};
  Handle in = nullDevice(false), out = nullDevice(true), err = nullDevice(true);
  auto started = create(argv, "", std::nullopt, in.h, out.h, err.h);
  // Waits for taskkill itself, not for the processes it ends; callers that need their end wait for
  // it separately. If taskkill cannot be started, nothing is killed.
  if (started) ::WaitForSingleObject(started->process.h, INFINITE);
}

}  // namespace

// The threads use this object through a raw pointer, so it must stay at its address until waiter,
// which joins both readers, has been joined.
struct Process::Impl : ProcessEnd {
  Handle process;
  DWORD pid = 0;
  Handle out_r, err_r;
  // Our end of the child's standard input; in_mu keeps writes whole.
  std::mutex in_mu;
  Handle in_w;
  Sink out_sink, err_sink;
  std::thread out_reader, err_reader, waiter;

  // Runs until the last write end of the pipe is closed and ReadFile fails. The view given to sink
  // points into buf and holds only during that call. The two sinks run on different threads.
  static void readAll(HANDLE h, const Sink& sink) {
    char buf[32 * 1024];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) {
      sink(std::string_view(buf, got));
    }
  }

  void wait() {
    // The readers come first, so that the sinks have had all output before the end is published. A
    // descendant that still holds a write end therefore delays the end too.
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    ::WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.h, &code);
    std::lock_guard lock(mu);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    FinishLocked(ExitStatus{static_cast<int>(code), 0});
  }

  void killTree() {
    {
      // mu is released before taskkill runs, since the waiter needs it to publish the end. The
      // open process handle keeps pid from being given to another process meanwhile.
      std::lock_guard lock(mu);
      if (done) return;
    }
    taskkillTree(pid);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  // Killing first lets the pipes close and the process end, which the join depends on.
  impl_->killTree();
  if (impl_->waiter.joinable()) impl_->waiter.join();
}

Result<std::unique_ptr<Process>> Process::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle in;
  if (options.stdin_pipe) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return Fail(kIO, lastErrorText("pipe"));
    in = Handle(r);
    impl->in_w = Handle(w);
    // Only the child's end is inherited.
    ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
  } else {
    in = nullDevice(false);
  }
  Handle out_w, err_w;
  // Without a sink the stream goes to the null device and read_end stays null, so no reader thread
  // is started for it below.
  auto pipeFor = [&](const Sink& sink, Handle& read_end, Handle& write_end) -> Status {
    if (!sink) {
      write_end = nullDevice(true);
      return Ok();
    }
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return Fail(kIO, lastErrorText("pipe"));
    read_end = Handle(r);
    write_end = Handle(w);
    // Only the child's end is inherited.
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    return Ok();
  };
  TRY(pipeFor(options.stdout_sink, impl->out_r, out_w));
  TRY(pipeFor(options.stderr_sink, impl->err_r, err_w));
  ASSIGN_OR_RETURN(Started started,
                   create(options.argv, options.dir, options.env, in.h, out_w.h, err_w.h));
  // The child has its own copies now. If this program kept a write end open, the readers would
  // never see the end of the output.
  in.reset();
  out_w.reset();
  err_w.reset();
  impl->process = std::move(started.process);
  impl->pid = started.pid;
  impl->out_sink = std::move(options.stdout_sink);
  impl->err_sink = std::move(options.stderr_sink);
  // Moving the unique_ptr into Process leaves the Impl at the same address, so the threads'
  // pointer stays valid.
  Impl* raw = impl.get();
  if (raw->out_r.h) raw->out_reader = std::thread([raw] { Impl::readAll(raw->out_r.h, raw->out_sink); });
  if (raw->err_r.h) raw->err_reader = std::thread([raw] { Impl::readAll(raw->err_r.h, raw->err_sink); });
  // Started last, because wait() looks at both reader threads, which must be assigned by then.
  raw->waiter = std::thread([raw] { raw->wait(); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

int Process::Pid() const { return static_cast<int>(impl_->pid); }

ExitStatus Process::Wait() { return impl_->WaitEnd(); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::nanoseconds timeout) {
  return impl_->WaitEndFor(timeout);
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (auto st = impl_->WaitEndOr(ctx)) return *st;
  // Reached when the wait gave no status. The tree is killed and its end awaited before the
  // context's error is returned.
  impl_->killTree();
  Wait();
  return Fail(*ctx.Err());
}

Status Process::Write(std::string_view data) {
  // Held for the whole write, so data of two callers never mixes; CloseStdin() waits for a write
  // that blocks on a full pipe.
  std::lock_guard lock(impl_->in_mu);
  if (!impl_->in_w.h) return Fail(kIO, "write to standard input: no open pipe");
  while (!data.empty()) {
    DWORD put = 0;
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(impl_->in_w.h, data.data(), chunk, &put, nullptr)) {
      return Fail(kIO, lastErrorText("write to standard input"));
    }
    data.remove_prefix(put);
  }
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard lock(impl_->in_mu);
  // The child reads end of file once it has used up what was written. Later writes fail with the
  // error above, and closing again does nothing.
  impl_->in_w.reset();
}

void Process::KillTree() { impl_->killTree(); }

bool Process::Done() const { return impl_->Ended(); }

// No Impl and no threads are made, so nothing here waits for or kills the command. The handles
// close on return while the child keeps its own, which is why output needs files rather than
// pipes.
Result<int> StartDetached(const DetachedOptions& options) {
  if (options.stdout_path.empty() || options.stderr_path.empty()) {
    return Fail(kInvalidArgument, "detached start needs both output files");
  }
  Handle in = nullDevice(false);
  Handle out = outputFile(options.stdout_path);
  // Checked before the next file is opened, while the last error still belongs to this one.
  if (out.h == INVALID_HANDLE_VALUE) return Fail(kIO, lastErrorText("open stdout file"));
  Handle err = outputFile(options.stderr_path);
  if (err.h == INVALID_HANDLE_VALUE) return Fail(kIO, lastErrorText("open stderr file"));
  ASSIGN_OR_RETURN(Started started,
                   create(options.argv, options.dir, options.env, in.h, out.h, err.h));
  return static_cast<int>(started.pid);
}

// The prefix switches PowerShell's output to UTF-8 before the script runs, in the same -Command
// text.
std::vector<std::string> ShellArgv(std::string_view script) {
  return {"powershell", "-NonInteractive", "-Command",
          "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $OutputEncoding = "
          "[System.Text.Encoding]::UTF8; " +
              std::string(script)};
}

// The script must stay last, right after /c, for commandLine() to pass it unescaped.
std::vector<std::string> DetachedShellArgv(std::string_view script) {
  return {"cmd.exe", "/d", "/s", "/c", std::string(script)};
}

bool BecomeChildSubreaper() { return false; }

// Accepts the folder but records nothing, so EndRecordedChildren() has nothing to end and returns
// 0.
Status RecordChildrenIn(const std::string&) { return Ok(); }

int EndRecordedChildren(const std::string&) { return 0; }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of NUL-terminated strings closed by an empty one: from A=1 the pointer
  // moves 3 + 1 characters to the next entry.
  for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring w(p);
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    out.push_back(std::move(s));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// Nothing here confines a child: the rater alone decides which commands run.
ConfineSupport ProbeConfinement() { return ConfineSupport{.reason = "Windows 上不支持隔离"}; }
void SetConfinementForTest(std::optional<ConfineSupport>) {}
std::string ConfinementStatusLine() { return "命令未隔离：" + ProbeConfinement().reason; }
Confinement DefaultConfinement(const std::vector<std::string>&,
                               const std::optional<std::vector<std::string>>&, const std::string&) {
  return {};
}
// True for every path, as no confinement applies; the file system's own permissions are not looked
// at.
bool WritableInside(const Confinement&, const std::string&, const std::string&) { return true; }
std::string RefusedPath(const Confinement&, const std::string&, std::string_view) { return {}; }

}  // namespace vantrel::platform::process

/*
 * Runs a child process to its end and gives its output and exit in one record, with the path,
 * confinement and JSON helpers the Go tools need around such a run. Output arrives through sinks
 * that append to a locked, capped buffer, and runChild copies that buffer once waiting is over.
 */
#include <fmt/format.h>
#include <signal.h>

#include <cstring>
#include <mutex>

#include "common/appdir.h"
#include "platform/agentkit/interrupt.h"
#include "platform/process/process.h"
#include "tools/golang/internal.h"

namespace vantrel::tools::golang::detail {

namespace process = vantrel::platform::process;

namespace {

// Held by shared pointer in the sinks as well as in runChild, so a sink that outlives the call
// still has a buffer to write to.
struct capture {
  std::mutex mu;
  std::string out;
  std::string err;
};

// Past the cap one mark is added; a text longer than the cap is marked.
void appendCapped(std::string& to, std::string_view s) {
  // A size above the cap means the mark is already there. With a cap of 10, "abcdefgh" then "xyz"
  // leaves room 2: "xy", a newline and the mark are added, and later pieces are dropped. Exactly
  // 10 bytes stay unmarked.
  if (to.size() > kMaxCapturedOutput) return;
  const size_t room = kMaxCapturedOutput - to.size();
  if (s.size() <= room) {
    to.append(s);
    return;
  }
  to.append(s.substr(0, room));
  to.append("\n").append(kTruncatedMark);
}

std::string exitText(const process::ExitStatus& st) {
  // The signal is tested before the code, since a child ended by a signal has no exit status of
  // its own to report.
  if (st.signal == SIGKILL) return "signal: killed";
  if (st.signal != 0) return fmt::format("signal: {}", ::strsignal(st.signal));
  return fmt::format("exit status {}", st.code);
}

}  // namespace

runOutcome runChild(const Context& ctx, const std::vector<std::string>& argv,
                    const std::string& dir, const std::optional<std::vector<std::string>>& env,
                    bool combined, const std::vector<std::string>& writable) {
  auto cap = std::make_shared<capture>();
  process::Options o;
  o.argv = argv;
  o.dir = dir;
  o.env = env;
  o.confinement = childConfinement(writable, env);
  o.stdout_sink = [cap](std::string_view s) {
    std::lock_guard lock(cap->mu);
    appendCapped(cap->out, s);
  };
  if (combined) {
    // One sink for both streams puts them in out in order of arrival under a single cap; err stays
    // empty.
    o.stderr_sink = o.stdout_sink;
  } else {
    o.stderr_sink = [cap](std::string_view s) {
      std::lock_guard lock(cap->mu);
      appendCapped(cap->err, s);
    };
  }
  runOutcome r;
  auto p = process::Process::Start(std::move(o));
  if (!p) {
    // ok stays false and exit_code stays -1 from the defaults.
    r.error = p.error().Message();
    return r;
  }
  auto st = (*p)->Wait(ctx);
  {
    // Copied, not moved, and under the lock, because the sinks share this buffer. It comes before
    // the test of st so that a failed wait still returns the output gathered so far.
    std::lock_guard lock(cap->mu);
    r.out = cap->out;
    r.err = cap->err;
  }
  if (!st) {
    r.error = st.error().Message();
    return r;
  }
  if (st->Success()) {
    r.ok = true;
    r.exit_code = 0;
    return r;
  }
  r.exit_code = st->signal != 0 ? -1 : st->code;
  r.error = exitText(*st);
  return r;
}

std::vector<std::string> childFolders(const file::FileTools* files,
                                      std::initializer_list<std::string> dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    if (!d.empty()) out.push_back(d);
  }
  // The workspace is added last whatever dirs holds, so the list is not empty: a single "" in dirs
  // gives just the workspace.
  out.push_back(files ? files->allowedBaseDir() : WorkspaceDir());
  return out;
}

std::shared_ptr<const process::Confinement> childConfinement(
    const std::vector<std::string>& writable, const std::optional<std::vector<std::string>>& env) {
  return std::make_shared<process::Confinement>(
      process::DefaultConfinement(writable, env, AppDir()));
}

std::string jsonResult(const nlohmann::json& obj) {
  try {
    // By default dump throws on invalid UTF-8, which child output may contain, also where the cap
    // cut a character in two. The replace handler puts U+FFFD there and keeps the rest of the
    // object.
    return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

Result<std::string> resolveModelPath(const file::FileTools* files, const Context& ctx,
                                     const std::string& path) {
  if (files == nullptr) return path;
  auto rp = files->resolvePath(ctx, path);
  if (!rp) return tl::unexpected(std::move(rp).error());
  // Callers get the resolver's real path, not the text the model gave, and run the child on it.
  return rp->real.string();
}

}  // namespace vantrel::tools::golang::detail

#include "platform/process/process.h"

#include "platform/process/process_end.h"

namespace vantrel::platform::process {

void ProcessEnd::FinishLocked(ExitStatus st) {
  status = st;
  done = true;
  cv.notify_all();
}

ExitStatus ProcessEnd::WaitEnd() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return status;
}

std::optional<ExitStatus> ProcessEnd::WaitEndFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, timeout, [&] { return done; })) return std::nullopt;
  return status;
}

std::optional<ExitStatus> ProcessEnd::WaitEndOr(const Context& ctx) {
  // The context's stop wakes the condition variable; the callback is set up
  // before the lock is taken since it may run at once.
  std::stop_callback wake(ctx.StopToken(), [this] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done || ctx.Done(); });
  if (done) return status;
  return std::nullopt;
}

bool ProcessEnd::Ended() const {
  std::lock_guard lock(mu);
  return done;
}

Result<Output> Run(const Context& ctx, Options options) {
  // The sinks run on the reader thread; the strings are read only after Wait.
  auto out = std::make_shared<Output>();
  options.stdout_sink = [out](std::string_view s) { out->stdout_text.append(s); };
  options.stderr_sink = [out](std::string_view s) { out->stderr_text.append(s); };
  ASSIGN_OR_RETURN(auto proc, Process::Start(std::move(options)));
  ASSIGN_OR_RETURN(out->status, proc->Wait(ctx));
  return std::move(*out);
}

}  // namespace vantrel::platform::process

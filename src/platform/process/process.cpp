#include "platform/process/process.h"

namespace vantrel::platform::process {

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

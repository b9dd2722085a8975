/*
 * Runs lark-cli as a child process and turns what it prints into the payload or an error. larkExec
 * chains the two steps: runLark starts the child, collects its streams and judges the exit, then
 * unwrapLark checks the envelope and hands back its data, which goes to the chosen target. A
 * failure ends the chain at once, so a target is touched only after both steps succeeded. The mode
 * goes into both, as a login failure can show in stderr or in the envelope's msg.
 */
#include "template/lark.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "common/appdir.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/process/process.h"

namespace vantrel::tmpl {
namespace {

namespace process = platform::process;

std::string argsText(const std::vector<std::string>& args) {
  return "[" + text::Join(args, " ") + "]";
}

std::string exitText(const process::ExitStatus& st) {
  if (st.signal == SIGKILL) return "signal: killed";
  if (st.signal != 0) return fmt::format("signal: {}", ::strsignal(st.signal));
  return fmt::format("exit status {}", st.code);
}

Error authError(const std::string& detail) {
  return Error(ErrLarkAuth, fmt::format("{}: {}", ErrLarkAuth.name, detail));
}

// text is the envelope's failure in the words of the template mode; the wiki
// mode names only msg after the login error.
Error envelopeError(const std::string& msg, std::string text, LarkMode mode) {
  if (mode == LarkMode::kWiki && isAuthError(msg)) return authError(msg);
  return Error(kAPIError, std::move(text));
}

// One stream of the child, capped; past the cap the run is cancelled.
struct capture {
  std::string text;
  std::atomic<bool>* over;
  CancelFunc* cancel;
  // The sink keeps this, so the capture must stay where it is until the child has ended.
  process::Sink Sink() {
    return [this](std::string_view chunk) {
      // The flag is shared by both streams: once either passes the cap, later chunks of both are
      // dropped. The size check comes before the append, so text never grows past the limit.
      if (over->load()) return;
      if (text.size() + chunk.size() > kLarkOutputLimit) {
        over->store(true);
        (*cancel)();
        return;
      }
      text.append(chunk);
    };
  }
};

}  // namespace

Result<std::string> findLarkBin() {
  if (std::string found = RuntimeBinFile("lark-cli"); !found.empty()) return found;
  if (std::string found = LookPath("lark-cli"); !found.empty()) return found;
  return Fail(kNotFound,
              fmt::format("lark-cli not found in {} or PATH", RuntimeBinPath("lark-cli")));
}

Result<std::string> runLark(const Context& ctx, const std::string& bin,
                            const std::vector<std::string>& args, const LarkOptions& opts) {
  // Two layers over ctx: the timer ends a slow child, and the inner cancel gives the sinks a way
  // to end it when the cap is passed. Wait sees both through run_ctx.
  auto [timed, cancel_timer] = WithTimeout(ctx, opts.timeout);
  auto [run_ctx, cancel] = WithCancel(timed);
  std::atomic<bool> over{false};
  capture out{.over = &over, .cancel = &cancel};
  capture err{.over = &over, .cancel = &cancel};

  process::Options o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(bin);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdout_sink = out.Sink();
  o.stderr_sink = err.Sink();

  auto fail = [&](const std::string& cause) -> Error {
    if (opts.mode == LarkMode::kWiki && isAuthError(err.text)) return authError(err.text);
    return Error(
        fmt::format("lark-cli (args={}): {}\nstderr: {}", argsText(args), cause, err.text));
  };

  // Only the command's first two words: the rest carries tokens and bodies.
  std::vector<std::string> head(args.begin(), args.begin() + std::min<size_t>(args.size(), 2));
  auto proc = process::Process::Start(std::move(o));
  if (!proc) return Fail(fail(proc.error().Message()));
  auto st = (*proc)->Wait(run_ctx);
  cancel();
  cancel_timer();
  // Asked before st, because passing the cap cancels run_ctx and Wait may then report a
  // cancellation; the real cause would be lost.
  if (over.load()) {
    log::Stderrf("[lark-cli] args={} output past {} MiB, ended", argsText(head),
                 kLarkOutputLimit >> 20);
    return Fail(kTooLarge, "lark-cli output exceeds 16 MiB");
  }
  if (!st) {
    log::Stderrf("[lark-cli] args={} {}", argsText(head), st.error().Message());
    return Fail(fail(st.error().Message()));
  }
  log::Stderrf("[lark-cli] args={} {} stdout={} bytes stderr={} bytes", argsText(head),
               exitText(*st), out.text.size(), err.text.size());
  if (!st->Success()) return Fail(fail(exitText(*st)));
  if (out.text.empty()) return Fail("lark-cli returned empty output");
  return std::move(out.text);
}

Result<std::string> unwrapLark(std::string_view out, LarkMode mode) {
  auto parsed = ParseOrderedJSON(out);
  if (!parsed) return FailWrap("parse lark-cli response", parsed.error());
  if (!parsed->is_object()) {
    return FailWrap("parse lark-cli response", Error("the reply is not a JSON object"));
  }
  const ojson& env = *parsed;
  // ok goes before code, and a missing ok passes: with ok true and code 5 the code still makes it
  // a failure.
  if (auto ok = env.find("ok"); ok != env.end()) {
    if (!ok->is_boolean() || !ok->get<bool>()) {
      std::string msg = extractMsg(env);
      return Fail(envelopeError(msg, "lark-cli error: " + msg, mode));
    }
  }
  if (auto code = env.find("code"); code != env.end()) {
    // A code that isn't an integer counts as 0, so "5" as a text is no failure.
    int64_t c = code->is_number_integer() ? code->get<int64_t>() : 0;
    if (c != 0) {
      std::string msg = extractMsg(env);
      return Fail(envelopeError(msg, fmt::format("lark-cli error (code={}): {}", c, msg), mode));
    }
  }
  auto data = env.find("data");
  if (data == env.end()) return Fail("lark-cli response has no 'data' field");
  return ToJSON(*data);
}

Status larkExec(const Context& ctx, const std::string& bin, const LarkTarget& target,
                const std::vector<std::string>& args, const LarkOptions& opts) {
  ASSIGN_OR_RETURN(std::string out, runLark(ctx, bin, args, opts));
  ASSIGN_OR_RETURN(std::string data, unwrapLark(out, opts.mode));
  // The pointer in the buffer case must not be null. The third case, monostate, falls through: the
  // envelope has been checked and its data is dropped.
  if (auto* buffer = std::get_if<std::string*>(&target)) {
    **buffer = std::move(data);
  } else if (auto* record = std::get_if<LarkRecord>(&target)) {
    ASSIGN_OR_RETURN(json parsed, ParseJSON(data));
    return (*record)(parsed);
  }
  return Ok();
}

bool isAuthError(std::string_view text) {
  std::string lower = text::ToLower(text);
  for (const char* word :
       {"login", "auth", "permission denied", "not logged in", "token expired"}) {
    // A plain substring test, so a word matches inside a longer one too: "OAuth refresh failed"
    // counts because it contains auth.
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string extractMsg(const ojson& envelope) {
  auto msg = envelope.find("msg");
  if (msg == envelope.end() || !msg->is_string()) return "unknown error";
  return msg->get<std::string>();
}

}  // namespace vantrel::tmpl

// What the fixed tool groups share: a tool that tells every failure in its
// own result (the model reads the text and carries on), the record macro
// that declares its parameters and results, the binder from a tools object's
// method to a tool, and the readers of required and defaulted parameters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "platform/agentkit/interrupt.h"
#include "platform/agentkit/tool.h"

namespace vantrel::platform::agentkit {

// A result record that has room for the text of a failure.
template <class T>
concept RepliesWithError = std::is_default_constructible_v<T> && requires(T t) {
  t.error_message = std::string();
};

// A failure that stays the call's error under ToolReply instead of becoming
// the result's text: the call itself was refused (a path outside the
// workspace, an access the user declined), not the tool's work.
inline constexpr ErrorKind kCallFailure{"tool call failure"};

// e, marked as the call's failure with its text unchanged; an interrupt
// passes as it is (it stays an error anyway).
inline Error CallFailure(Error e) {
  if (IsInterruptSignal(e) || e.Is(kCallFailure)) return e;
  std::string message = e.Message();
  return Error::WrapAs(std::move(message), std::move(e)).WithKind(kCallFailure);
}
inline tl::unexpected<Error> FailCall(std::string message) {
  return Fail(kCallFailure, std::move(message));
}

// The answer of a tool whose failures are part of its result. A body returns
// its record, or an error (TRY, ASSIGN_OR_RETURN, Fail); the error becomes a
// record with only error_message set, every other field at its default. Only
// an interrupt (an approval that stops the run) and a failure marked with
// CallFailure stay errors: they are no failure of the tool's work, and the
// run must see them.
template <RepliesWithError T>
class ToolReply : public Result<T> {
 public:
  // Implicit, so that a body returns its record, an error or a helper's
  // result as it would from any Result function.
  ToolReply(T value) : Result<T>(std::move(value)) {}
  ToolReply(tl::unexpected<Error> failure) : Result<T>(folded(std::move(failure.value()))) {}
  ToolReply(Result<T> result)
      : Result<T>(result ? std::move(result) : folded(std::move(result).error())) {}

 private:
  static Result<T> folded(Error e) {
    if (IsInterruptSignal(e) || e.Is(kCallFailure)) return tl::unexpected<Error>(std::move(e));
    T out{};
    out.error_message = e.Message();
    return out;
  }
};

// A failure that keeps what the body found before it (a file's name and size
// when its text would not read): partial with error_message set.
template <RepliesWithError T>
ToolReply<T> PartialReply(T partial, const Error& e) {
  partial.error_message = e.Message();
  return partial;
}

// A tool that calls a method of a copy of obj; the method returns a
// ToolReply (or a plain Result, whose error stays a call error).
template <class Obj, class In, class Reply>
Ptr<InvokableTool> MethodTool(const Obj& obj, std::string name, std::string desc,
                              Reply (Obj::*method)(const Context&, const In&) const) {
  using Out = typename Reply::value_type;
  return FunctionTool<In, Out>(std::move(name), std::move(desc),
                               [obj, method](const Context& ctx, const In& in) -> Result<Out> {
                                 return (obj.*method)(ctx, in);
                               });
}

// The same for an object with state of its own (running jobs, say) that its
// tools share: each call goes to the one object.
template <class Obj, class In, class Reply>
Ptr<InvokableTool> MethodTool(std::shared_ptr<Obj> obj, std::string name, std::string desc,
                              Reply (Obj::*method)(const Context&, const In&)) {
  using Out = typename Reply::value_type;
  return FunctionTool<In, Out>(std::move(name), std::move(desc),
                               [obj = std::move(obj), method](const Context& ctx,
                                                              const In& in) -> Result<Out> {
                                 return ((*obj).*method)(ctx, in);
                               });
}
template <class Obj, class In, class Reply>
Ptr<InvokableTool> MethodTool(std::shared_ptr<const Obj> obj, std::string name, std::string desc,
                              Reply (Obj::*method)(const Context&, const In&) const) {
  using Out = typename Reply::value_type;
  return FunctionTool<In, Out>(std::move(name), std::move(desc),
                               [obj = std::move(obj), method](const Context& ctx,
                                                              const In& in) -> Result<Out> {
                                 return ((*obj).*method)(ctx, in);
                               });
}

// A required parameter: Ok when present, else the failure with the tool's
// own text ("分支名称不能为空").
inline Status Require(bool present, std::string_view failure) {
  if (present) return Ok();
  return Fail(std::string(failure));
}

// An optional parameter: the given value, or the default when it is left
// out (empty; for a count, zero or less).
inline std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}
inline int OrDefault(int value, int fallback) { return value > 0 ? value : fallback; }

// For map_error: the error as the cause of "what: cause"; an interrupt
// passes unchanged.
inline auto WrapError(std::string what) {
  return [what = std::move(what)](Error cause) {
    if (IsInterruptSignal(cause)) return cause;
    return Error::Wrap(what, std::move(cause));
  };
}

}  // namespace vantrel::platform::agentkit

// Declares the fields of a parameter or result record (Params<Type>), in the
// order of its JSON keys; the fields name the record as T:
//   VANTREL_TOOL_PARAMS(tools::git::GitInitRequest, Member(&T::path, "path", "…", kOmitEmpty));
// Used inside namespace vantrel::platform::agentkit.
#define VANTREL_TOOL_PARAMS(Type, ...)                      \
  template <>                                               \
  struct Params<Type> {                                     \
    using T = Type;                                         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

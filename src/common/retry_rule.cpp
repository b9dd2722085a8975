/*
 * Builds the error for a model stream that was cut short and decides whether a failed call is
 * worth another try. The decision looks at the context first, then at the error's kind, and
 * searches the message text only when neither kind matches.
 */
#include "common/retry_rule.h"

#include <string_view>

namespace vantrel {

Error IncompleteStream() { return Error(kIncompleteStream, kIncompleteStreamText); }

Error IncompleteStream(Error read_failure) {
  if (!read_failure.Is(kNetwork)) return read_failure;
  return Error::WrapAs(kIncompleteStreamText, std::move(read_failure)).WithKind(kIncompleteStream);
}

bool IsRetryAble(const Context& ctx, const Error& err) {
  if (ctx.Done()) return false;
  if (err.Is(kNetwork) || err.Is(kIncompleteStream)) return true;
  // Plain case-sensitive substrings: a needle counts wherever it stands in the message.
  static constexpr std::string_view kRetryable[] = {
      "status code: 429", "status code: 500", "status code: 502", "status code: 503",
      "status code: 504", "status code: 529", "rate limit",       "connection reset", "connection refused",
      "stream error",     "INTERNAL_ERROR",   "EOF",
  };
  const std::string& text = err.Message();
  for (std::string_view needle : kRetryable) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool IsRetryAble(const Context& ctx, const std::optional<Error>& err) {
  return err.has_value() && IsRetryAble(ctx, *err);
}

}  // namespace vantrel

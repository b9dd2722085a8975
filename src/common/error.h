// Errors are values. An Error carries its full text, an optional kind used for
// identity checks (the kind survives wrapping), and an optional wrapped cause.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace vantrel {

// An error kind is the address of a static tag, so any package can declare
// kinds of its own without touching a central list:
//   inline constexpr ErrorKind kQuotaExceeded{"quota exceeded"};
struct ErrorKind {
  const char* name;
};

inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kUserRejected{"user rejected"};
inline constexpr ErrorKind kInterrupted{"interrupted"};
inline constexpr ErrorKind kCanceled{"canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"deadline exceeded"};
inline constexpr ErrorKind kNetwork{"network"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};
inline constexpr ErrorKind kIO{"io"};
// Past a size limit (a reply, a line, an archive part): asking again would
// only meet the same bytes.
inline constexpr ErrorKind kTooLarge{"too large"};
// A refusal by a remote service, with its own message.
inline constexpr ErrorKind kAPIError{"api error"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  // "what failed: cause"; the cause stays reachable through Is() and Cause().
  static Error Wrap(std::string_view what, Error cause);
  // A wrap that keeps the given text as the whole message (for texts that put
  // the cause somewhere other than the end).
  static Error WrapAs(std::string message, Error cause);

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(const ErrorKind& kind) const;
  // The innermost error of the chain.
  const Error& Root() const;

  Error WithKind(const ErrorKind& kind) && {
    kind_ = &kind;
    return std::move(*this);
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> FailWrap(std::string_view what, Error cause) {
  return tl::unexpected<Error>(Error::Wrap(what, std::move(cause)));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace vantrel

template <>
struct fmt::formatter<vantrel::Error> : fmt::formatter<std::string_view> {
  auto format(const vantrel::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

#define VANTREL_CONCAT_INNER(a, b) a##b
#define VANTREL_CONCAT(a, b) VANTREL_CONCAT_INNER(a, b)

// TRY(expr): returns the error of a failed Result/Status from the enclosing
// function. ASSIGN_OR_RETURN(decl, expr): binds the value of a Result.
#define TRY(expr)                                               \
  do {                                                          \
    auto&& vantrel_try_result_ = (expr);                        \
    if (!vantrel_try_result_) {                                 \
      return ::tl::unexpected<::vantrel::Error>(               \
          std::move(vantrel_try_result_).error());              \
    }                                                           \
  } while (0)

#define ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)                               \
  auto tmp = (expr);                                                         \
  if (!tmp) return ::tl::unexpected<::vantrel::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)

#define ASSIGN_OR_RETURN(decl, expr) \
  ASSIGN_OR_RETURN_IMPL(VANTREL_CONCAT(vantrel_aor_, __LINE__), decl, expr)

// The lark-cli runner: every Lark Base and Lark wiki call starts lark-cli once
// and reads the one JSON envelope it prints ({ok, code, msg, data}). The
// template connectors and the wiki sync share it; the wiki mode also turns
// login failures into ErrLarkAuth, which its callers answer differently.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace vantrel::tmpl {

// Wrapped by every wiki-mode failure that reads as a missing or expired login.
inline constexpr ErrorKind ErrLarkAuth{
    "lark-cli auth error: please login first (run 'lark-cli auth login')"};

enum class LarkMode { kTemplate, kWiki };

inline constexpr std::chrono::seconds kLarkTimeout{30};
// Per stream; a reply past it is no envelope we could use.
inline constexpr size_t kLarkOutputLimit = 16u << 20;

struct LarkOptions {
  LarkMode mode = LarkMode::kTemplate;
  std::chrono::nanoseconds timeout = kLarkTimeout;
};

// <AppDir>/runtime/bin/lark-cli when that is an executable file, else
// lark-cli on PATH; "lark-cli not found in <runtime path> or PATH" otherwise.
Result<std::string> findLarkBin();

// Runs bin with args (no shell, null standard input) and returns its standard
// output. The child's group is killed past the timeout, when ctx ends, or when
// a stream passes kLarkOutputLimit.
Result<std::string> runLark(const Context& ctx, const std::string& bin,
                            const std::vector<std::string>& args, const LarkOptions& opts = {});

// The raw JSON text of the envelope's data.
Result<std::string> unwrapLark(std::string_view out, LarkMode mode = LarkMode::kTemplate);

// Where larkExec puts the payload: nowhere (checked and dropped), a buffer
// (the raw JSON text of data), or a record decoder given the parsed data
// (its error is returned unchanged).
using LarkRecord = std::function<Status(const json& data)>;
using LarkTarget = std::variant<std::monostate, std::string*, LarkRecord>;

Status larkExec(const Context& ctx, const std::string& bin, const LarkTarget& target,
                const std::vector<std::string>& args, const LarkOptions& opts = {});

// The login words, in any letter case.
bool isAuthError(std::string_view text);
// The envelope's msg; "unknown error" when absent or not a text.
std::string extractMsg(const ojson& envelope);

}  // namespace vantrel::tmpl

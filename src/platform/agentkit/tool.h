// Tools: named functions with a JSON schema that models may call. A tool
// implements one or more of four endpoint kinds (plain, streaming, and the
// "enhanced" forms with rich multi-part results). Typed parameter records are
// described once with Params<T> and give both the schema and the decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/agentkit/message.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/value.h"

namespace vantrel::platform::agentkit {

template <class T>
using Ptr = std::shared_ptr<T>;

// What a model is told about a tool. `extra` is free for the system's own
// marks (the registry notes read-only / destructive there); it is never sent
// to a model. `params` is a JSON schema of an object, absent for no input.
struct ToolDescription {
  std::string name;
  std::string desc;
  json extra = json::object();
  std::optional<ojson> params;
};
using ToolInfo = ToolDescription;

// ---- schema helpers -------------------------------------------------------

inline constexpr unsigned kOmitEmpty = 1;  // not required; left out of results when empty
inline constexpr unsigned kRequired = 2;   // required even if optional / omit-empty

template <class T, class M>
struct FieldSpec {
  using Owner = T;
  using Type = M;
  M T::*ptr;
  std::string_view key;
  std::string_view desc;
  unsigned flags;
};

template <class T, class M>
constexpr FieldSpec<T, M> Member(M T::*ptr, std::string_view key, std::string_view desc = {},
                                 unsigned flags = 0) {
  return FieldSpec<T, M>{ptr, key, desc, flags};
}

// Specialise for a parameter or result record:
//   template <> struct Params<ReadArgs> {
//     static constexpr auto fields = std::tuple{
//         Member(&ReadArgs::path, "path", "file to read"),
//         Member(&ReadArgs::limit, "limit", "max lines", kOmitEmpty)};
//   };
template <class T>
struct Params;

namespace detail {

template <class T>
concept HasParams = requires { Params<T>::fields; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

std::string JsonTypeName(const json& j);
Error FieldError(std::string_view path, std::string_view expected, const json& got);
std::string JoinPath(std::string_view parent, std::string_view key);

template <class T>
ojson SchemaFor();

template <class T>
ojson ObjectSchema() {
  ojson props = ojson::object();
  ojson required = ojson::array();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Type;
              ojson s = SchemaFor<M>();
              if (!f.desc.empty()) s["description"] = std::string(f.desc);
              props[std::string(f.key)] = std::move(s);
              bool optional = IsOptional<M>::value || (f.flags & kOmitEmpty) != 0;
              if (!optional || (f.flags & kRequired) != 0) required.push_back(std::string(f.key));
            }(),
            ...);
      },
      Params<T>::fields);
  ojson out = ojson::object();
  out["type"] = "object";
  out["properties"] = std::move(props);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

template <class T>
ojson SchemaFor() {
  ojson s = ojson::object();
  if constexpr (IsOptional<T>::value) {
    return SchemaFor<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    s["type"] = "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    s["type"] = "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    s["type"] = "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    s["type"] = "number";
  } else if constexpr (IsVector<T>::value) {
    s["type"] = "array";
    s["items"] = SchemaFor<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    s["type"] = "object";
    s["additionalProperties"] = SchemaFor<typename T::mapped_type>();
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, ojson>) {
    // any JSON value
  } else if constexpr (HasParams<T>) {
    return ObjectSchema<T>();
  } else {
    static_assert(HasParams<T>, "no schema for this type: specialise Params<T>");
  }
  return s;
}

template <class T>
Status DecodeInto(const json& j, T& out, std::string_view path);

template <class T>
Status DecodeObject(const json& j, T& out, std::string_view path) {
  if (!j.is_object()) return tl::unexpected<Error>(FieldError(path, "object", j));
  Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!st) return;
              auto it = j.find(std::string(f.key));
              if (it == j.end() || it->is_null()) return;
              st = DecodeInto(*it, out.*(f.ptr), JoinPath(path, f.key));
            }(),
            ...);
      },
      Params<T>::fields);
  return st;
}

template <class T>
Status DecodeInto(const json& j, T& out, std::string_view path) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    TRY(DecodeInto(j, v, path));
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return tl::unexpected<Error>(FieldError(path, "string", j));
    out = j.get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return tl::unexpected<Error>(FieldError(path, "boolean", j));
    out = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return tl::unexpected<Error>(FieldError(path, "integer", j));
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return tl::unexpected<Error>(FieldError(path, "integer in range", j));
      out = static_cast<T>(u);
    } else {
      auto v = j.get<int64_t>();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return tl::unexpected<Error>(FieldError(path, "integer in range", j));
      out = static_cast<T>(v);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return tl::unexpected<Error>(FieldError(path, "number", j));
    out = j.get<T>();
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return tl::unexpected<Error>(FieldError(path, "array", j));
    out.clear();
    size_t i = 0;
    for (const auto& e : j) {
      typename T::value_type v{};
      TRY(DecodeInto(e, v, fmt::format("{}[{}]", path, i++)));
      out.push_back(std::move(v));
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return tl::unexpected<Error>(FieldError(path, "object", j));
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type v{};
      TRY(DecodeInto(it.value(), v, JoinPath(path, it.key())));
      out.emplace(it.key(), std::move(v));
    }
    return {};
  } else if constexpr (std::is_same_v<T, json>) {
    out = j;
    return {};
  } else if constexpr (std::is_same_v<T, ojson>) {
    out = ojson::parse(j.dump());
    return {};
  } else {
    return DecodeObject(j, out, path);
  }
}

template <class T>
bool IsEmptyForOmit(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, ojson>) {
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
  } else {
    return false;  // records are never empty, as in Go
  }
}

template <class T>
ojson EncodeAny(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? EncodeAny(*v) : ojson(nullptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return ojson(v);
  } else if constexpr (IsVector<T>::value) {
    ojson a = ojson::array();
    for (const auto& e : v) a.push_back(EncodeAny(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    ojson o = ojson::object();  // std::map iterates in key order
    for (const auto& [k, e] : v) o[k] = EncodeAny(e);
    return o;
  } else if constexpr (std::is_same_v<T, json>) {
    return ojson::parse(v.dump());
  } else if constexpr (std::is_same_v<T, ojson>) {
    return v;
  } else {
    static_assert(HasParams<T>, "no encoding for this type: specialise Params<T>");
    ojson o = ojson::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& fv = v.*(f.ptr);
                if ((f.flags & kOmitEmpty) && IsEmptyForOmit(fv)) return;
                o[std::string(f.key)] = EncodeAny(fv);
              }(),
              ...);
        },
        Params<T>::fields);
    return o;
  }
}

}  // namespace detail

// The JSON schema of a parameter record: scalars map to their JSON types,
// vectors to arrays, records to objects; a field is required unless it is an
// optional or marked kOmitEmpty (kRequired forces it).
template <class T>
ojson SchemaOf() {
  return detail::SchemaFor<T>();
}

// Decodes tool arguments; "" counts as {}. Missing fields keep their
// defaults; a value of the wrong type fails naming the field.
template <class T>
Result<T> DecodeArgs(std::string_view args) {
  json j = json::object();
  if (!args.empty()) {
    auto parsed = ParseJSON(args);
    if (!parsed) return tl::unexpected<Error>(std::move(parsed).error());
    j = std::move(*parsed);
  }
  T out{};
  auto st = detail::DecodeInto(j, out, "");
  if (!st) return tl::unexpected<Error>(std::move(st).error());
  return out;
}

// Compact JSON with <, >, & escaped, omit-empty fields left out and map keys
// sorted.
template <class T>
std::string EncodeResult(const T& value) {
  return ToJSON(detail::EncodeAny(value));
}

// ---- tools -----------------------------------------------------------------

// Options a caller may pass along a tool call (the agent passes none).
struct ToolOptions {
  std::map<std::string, AnyValue> values;
};

// A tool result; the output may accompany an error (what the tool produced
// before failing).
template <class T>
struct ToolOutcome {
  T output{};
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  static ToolOutcome Ok(T out) { return ToolOutcome{std::move(out), std::nullopt}; }
  static ToolOutcome Err(Error e, T partial = T{}) { return ToolOutcome{std::move(partial), std::move(e)}; }
};

enum class ToolPartType : uint8_t { Text, Image, Audio, Video, File };
// "text", "image", "audio", "video", "file".
std::string_view ToolPartTypeName(ToolPartType type);

struct ToolOutputPart {
  ToolPartType type = ToolPartType::Text;
  std::string text;
  std::optional<MediaRef> image, audio, video, file;
  json extra;
};

// The rich result of an enhanced tool.
struct ToolResult {
  std::vector<ToolOutputPart> parts;
};
// The argument record of an enhanced tool.
struct ToolArgument {
  std::string text;
};

// Text-only parts joined by "\n"; other parts left out.
std::string ToolResultText(const ToolResult& result);
ToolResult TextToolResult(std::string text);

class Tool {
 public:
  virtual ~Tool() = default;
  // The tool's own shared record; callers may add marks to its extra map.
  virtual Result<Ptr<ToolInfo>> Info(const Context& ctx) = 0;
};

class InvokableTool : public virtual Tool {
 public:
  virtual ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                                const ToolOptions& opts = {}) = 0;
};

class StreamableTool : public virtual Tool {
 public:
  virtual Result<StreamReader<std::string>> StreamableRun(const Context& ctx, const std::string& args,
                                                          const ToolOptions& opts = {}) = 0;
};

class EnhancedInvokableTool : public virtual Tool {
 public:
  virtual ToolOutcome<ToolResult> EnhancedInvokableRun(const Context& ctx, const ToolArgument& args,
                                                       const ToolOptions& opts = {}) = 0;
};

class EnhancedStreamableTool : public virtual Tool {
 public:
  virtual Result<StreamReader<ToolResult>> EnhancedStreamableRun(const Context& ctx,
                                                                 const ToolArgument& args,
                                                                 const ToolOptions& opts = {}) = 0;
};

using InvokableEndpoint =
    std::function<ToolOutcome<std::string>(const Context&, const std::string&, const ToolOptions&)>;
using StreamableEndpoint = std::function<Result<StreamReader<std::string>>(
    const Context&, const std::string&, const ToolOptions&)>;
using EnhancedInvokableEndpoint =
    std::function<ToolOutcome<ToolResult>(const Context&, const ToolArgument&, const ToolOptions&)>;
using EnhancedStreamableEndpoint = std::function<Result<StreamReader<ToolResult>>(
    const Context&, const ToolArgument&, const ToolOptions&)>;

// What a wrapper learns about the call it wraps.
struct ToolContext {
  std::string name;
  std::string call_id;
};

// Wraps the endpoints of one tool call; an empty member passes through.
struct ToolCallWrapper {
  std::function<InvokableEndpoint(InvokableEndpoint, const ToolContext&)> invokable;
  std::function<StreamableEndpoint(StreamableEndpoint, const ToolContext&)> streamable;
  std::function<EnhancedInvokableEndpoint(EnhancedInvokableEndpoint, const ToolContext&)>
      enhanced_invokable;
  std::function<EnhancedStreamableEndpoint(EnhancedStreamableEndpoint, const ToolContext&)>
      enhanced_streamable;
};

namespace detail {

template <class In, class Out>
class FunctionToolImpl final : public InvokableTool {
 public:
  FunctionToolImpl(std::string name, std::string desc,
                   std::function<Result<Out>(const Context&, const In&)> fn)
      : info_(std::make_shared<ToolInfo>()), fn_(std::move(fn)) {
    info_->name = std::move(name);
    info_->desc = std::move(desc);
    info_->params = SchemaOf<In>();
  }
  Result<Ptr<ToolInfo>> Info(const Context&) override { return info_; }
  ToolOutcome<std::string> InvokableRun(const Context& ctx, const std::string& args,
                                        const ToolOptions&) override {
    auto in = DecodeArgs<In>(args);
    if (!in) {
      return ToolOutcome<std::string>::Err(
          Error::WrapAs(fmt::format("invalid arguments for tool {}: {}", info_->name, in.error().Message()),
                        in.error()));
    }
    auto out = fn_(ctx, *in);
    if (!out) return ToolOutcome<std::string>::Err(std::move(out).error());
    if constexpr (std::is_same_v<Out, std::string>) {
      return ToolOutcome<std::string>::Ok(std::move(*out));
    } else {
      return ToolOutcome<std::string>::Ok(EncodeResult(*out));
    }
  }

 private:
  Ptr<ToolInfo> info_;
  std::function<Result<Out>(const Context&, const In&)> fn_;
};

}  // namespace detail

// A plain tool from a typed function. A string result passes through, other
// results are encoded with EncodeResult; undecodable arguments give the call
// error "invalid arguments for tool %s: %s".
template <class In, class Out>
Ptr<InvokableTool> FunctionTool(std::string name, std::string desc,
                                std::function<Result<Out>(const Context&, const In&)> fn) {
  return std::make_shared<detail::FunctionToolImpl<In, Out>>(std::move(name), std::move(desc),
                                                            std::move(fn));
}

// The id of the tool call being run under ctx ("" outside a tool call).
std::string GetToolCallID(const Context& ctx);

}  // namespace vantrel::platform::agentkit

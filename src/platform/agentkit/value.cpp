/*
 * Turns typed values into JSON tagged with a type name and back, through one process-wide table of
 * codecs. Encoding goes from the value's C++ type to its name and on to the codec; decoding starts
 * from the name in the JSON. Both copy the codec under the lock and run it after unlocking. Types
 * beyond the built-in ones must be registered before either direction can handle them.
 */
#include "platform/agentkit/value.h"

#include <map>
#include <mutex>

namespace vantrel::platform::agentkit {

namespace {

// mu guards both maps. A name in by_type also has an entry in by_name: the two are written
// together and nothing is erased.
struct Registry {
  std::mutex mu;
  std::map<std::string, detail::ValueCodec> by_name;
  std::map<std::type_index, std::string> by_type;
};

template <class T>
detail::ValueCodec builtin(std::string name) {
  detail::ValueCodec c;
  c.name = name;
  c.type = typeid(T);
  // Get<T>() may be dereferenced unchecked because EncodeValue picks the codec by the value's
  // exact type.
  c.encode = [](const AnyValue& v) -> Result<json> { return json(*v.Get<T>()); };
  c.decode = [name](const json& j) -> Result<AnyValue> {
    if constexpr (std::is_same_v<T, json>) {
      return AnyValue::Of(j);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (!j.is_number_integer()) return Fail(fmt::format("value of type {} is not an integer", name));
      return AnyValue::Of(j.get<int64_t>());
    } else if constexpr (std::is_same_v<T, double>) {
      // Whole numbers are accepted too, so 1 decodes to 1.0.
      if (!j.is_number()) return Fail(fmt::format("value of type {} is not a number", name));
      return AnyValue::Of(j.get<double>());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Fail(fmt::format("value of type {} is not a boolean", name));
      return AnyValue::Of(j.get<bool>());
    } else {
      if (!j.is_string()) return Fail(fmt::format("value of type {} is not a string", name));
      return AnyValue::Of(j.get<std::string>());
    }
  };
  return c;
}

Registry& registry() {
  // Filled once, on first use, and never deleted, so it can still be used while other statics are
  // destroyed.
  static Registry* r = [] {
    auto* reg = new Registry();
    for (auto c : {builtin<std::string>("string"), builtin<int64_t>("int64"), builtin<bool>("bool"),
                   builtin<double>("float64"), builtin<json>("json")}) {
      // Goes first because the next statement moves c away.
      reg->by_type[c.type] = c.name;
      reg->by_name[c.name] = std::move(c);
    }
    return reg;
  }();
  return *r;
}

}  // namespace

namespace detail {
void RegisterValueCodec(ValueCodec codec) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.by_type[codec.type] = codec.name;
  r.by_name[codec.name] = std::move(codec);
}
}  // namespace detail

Result<json> EncodeValue(const AnyValue& value) {
  if (!value.has_value()) return json(nullptr);
  detail::ValueCodec codec;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.by_type.find(value.Type());
    if (it == r.by_type.end()) return Fail(fmt::format("unregistered value type {}", value.Type().name()));
    // A copy, so that encode runs without the lock; a to_json that itself called EncodeValue would
    // otherwise block on mu.
    codec = r.by_name.at(it->second);
  }
  ASSIGN_OR_RETURN(json v, codec.encode(value));
  return json{{"t", codec.name}, {"v", std::move(v)}};
}

Result<AnyValue> DecodeValue(const json& j) {
  if (j.is_null()) return AnyValue{};
  // The order matters: operator[] on a const object needs the key to exist, so contains("t") has
  // to come first.
  if (!j.is_object() || !j.contains("t") || !j["t"].is_string() || !j.contains("v")) {
    return Fail("malformed value");
  }
  std::string name = j["t"].get<std::string>();
  detail::ValueCodec codec;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.by_name.find(name);
    if (it == r.by_name.end()) return Fail(fmt::format("unregistered value type {}", name));
    codec = it->second;
  }
  return codec.decode(j["v"]);
}

}  // namespace vantrel::platform::agentkit

// AnyValue: a typed value that travels through interrupts and resumes
// unchanged (interrupt infos, tool states, resume answers). Types that must
// survive a checkpoint are registered by name once at start-up.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"

namespace vantrel::platform::agentkit {

class AnyValue {
 public:
  AnyValue() = default;

  // Integral types become int64_t, floating types double, C strings
  // std::string, so Get<int64_t>() finds any integer.
  template <class T>
  static AnyValue Of(T value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return make<bool>(value);
    } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
      return make<int64_t>(static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<D>) {
      return make<double>(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<D, const char*> && !std::is_same_v<D, std::nullptr_t>) {
      return make<std::string>(std::string(value));
    } else {
      return make<D>(std::move(value));
    }
  }

  // The value when it holds exactly a T, else nullptr.
  template <class T>
  const T* Get() const {
    if (!h_ || h_->Type() != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(h_->Ptr());
  }
  std::optional<int64_t> AsInt() const {
    if (auto p = Get<int64_t>()) return *p;
    return std::nullopt;
  }
  bool has_value() const { return h_ != nullptr; }
  std::type_index Type() const { return h_ ? h_->Type() : std::type_index(typeid(void)); }

  // T::String() when it has one; the string itself; a number or bool printed;
  // JSON for a type with to_json; "" when empty or otherwise.
  std::string Text() const { return h_ ? h_->Text() : std::string(); }

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual std::type_index Type() const = 0;
    virtual const void* Ptr() const = 0;
    virtual std::string Text() const = 0;
  };
  template <class T>
  struct HolderOf final : Holder {
    explicit HolderOf(T v) : value(std::move(v)) {}
    std::type_index Type() const override { return typeid(T); }
    const void* Ptr() const override { return &value; }
    std::string Text() const override {
      if constexpr (requires(const T& t) { { t.String() } -> std::convertible_to<std::string>; }) {
        return value.String();
      } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
      } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
      } else if constexpr (std::is_same_v<T, int64_t>) {
        return fmt::format("{}", value);
      } else if constexpr (std::is_same_v<T, double>) {
        return fmt::format("{}", value);
      } else if constexpr (std::is_same_v<T, json>) {
        return ToJSON(value);
      } else if constexpr (requires(json& j, const T& t) { to_json(j, t); }) {
        json j;
        to_json(j, value);
        return ToJSON(j);
      } else {
        return {};
      }
    }
    T value;
  };
  template <class T>
  static AnyValue make(T v) {
    AnyValue a;
    a.h_ = std::make_shared<const HolderOf<T>>(std::move(v));
    return a;
  }

  std::shared_ptr<const Holder> h_;
};

namespace detail {
struct ValueCodec {
  std::string name;
  std::type_index type = typeid(void);
  std::function<Result<json>(const AnyValue&)> encode;
  std::function<Result<AnyValue>(const json&)> decode;
};
void RegisterValueCodec(ValueCodec codec);
}  // namespace detail

// Registers T (with ADL to_json/from_json) under a stable name so it can be
// saved in checkpoints. Call at start-up; registering a name again replaces it.
// Built in: "string", "int64", "bool", "float64", "json".
template <class T>
void RegisterValueType(std::string name) {
  detail::ValueCodec c;
  c.name = name;
  c.type = typeid(T);
  c.encode = [](const AnyValue& v) -> Result<json> {
    const T* p = v.Get<T>();
    if (!p) return Fail("value type mismatch");
    try {
      json j = *p;
      return j;
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  };
  c.decode = [](const json& j) -> Result<AnyValue> {
    try {
      return AnyValue::Of(j.get<T>());
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  };
  detail::RegisterValueCodec(std::move(c));
}

// {"t": name, "v": value}; an empty value is null. An unregistered type fails
// with "unregistered value type %s".
Result<json> EncodeValue(const AnyValue& value);
// The inverse; null gives an empty value; an unknown name fails.
Result<AnyValue> DecodeValue(const json& j);

}  // namespace vantrel::platform::agentkit

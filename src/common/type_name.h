// The short name of a value's type, for logs and display.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace vantrel {

namespace detail {
// The demangled name without namespaces ("vantrel::x::Foo<int>" -> "Foo<int>").
std::string ShortTypeName(const std::type_info& type);
}  // namespace detail

// The name of the value's dynamic type, pointers (raw and smart) followed to
// what they point to; empty for a null pointer.
template <class T>
std::string ParseTypeName(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return value ? ParseTypeName(*value) : std::string();
  } else if constexpr (requires { value.get(); *value; }) {
    return value ? ParseTypeName(*value) : std::string();
  } else {
    return detail::ShortTypeName(typeid(value));
  }
}

}  // namespace vantrel

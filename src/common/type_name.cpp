/*
 * Turns a type_info into a readable name without its leading namespaces.
 */
#include "common/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace vantrel::detail {

std::string ShortTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // Falls back to the raw name when demangling fails.
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Drop the namespaces of the outermost name only; template arguments stay.
  int depth = 0;
  size_t cut = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    // Separators inside brackets are passed over: a::B<c::D> is cut after "a::" and gives B<c::D>.
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  return name.substr(cut);
}

}  // namespace vantrel::detail

/*
 * Holds the platform-neutral half of the call path between a page and the bound services.
 * BridgeScript turns the binding list into JavaScript with a table from names to FNV1a ids; the
 * page posts an id with its arguments, and DispatchCall hashes the same names again to find the
 * method. Both sides must therefore see the same hash and the same names. IsAppURI is the origin
 * test native code applies before a page may take part.
 */
#include "platform/webview/webview.h"

#include <map>
#include <nlohmann/json.hpp>

namespace vantrel::platform::webview {

// The constants are the standard FNV-1a offset basis and prime, and the unsigned 32-bit product is
// meant to wrap. Empty text gives 2166136261, "a" gives 3826002220.
uint32_t FNV1a(std::string_view text) {
  uint32_t h = 2166136261u;
  // Unsigned, so a byte above 127 is mixed in as 128 to 255 and not sign-extended over the upper
  // bits.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string BindingName(std::string_view type, std::string_view method) {
  std::string s = "main.";
  s.append(type);
  s.push_back('.');
  s.append(method);
  return s;
}

bool IsAppURI(std::string_view uri) {
  constexpr std::string_view prefix = "vantrel://app";
  // substr stops at the end of a short uri, so "vantrel:" simply compares unequal here. Past this
  // line the next character is read only when uri is longer than the prefix.
  if (uri.substr(0, prefix.size()) != prefix) return false;
  // "vantrel://app.evil" or "vantrel://app:1" are other origins.
  return uri.size() == prefix.size() || uri[prefix.size()] == '/' || uri[prefix.size()] == '?' ||
         uri[prefix.size()] == '#';
}

Result<std::string> DispatchCall(const std::vector<Binding>& bindings, uint32_t id,
                                 const std::string& args_json) {
  for (const auto& b : bindings) {
    // If two names share an id, the first in the list wins.
    if (FNV1a(b.name) != id) continue;
    if (!b.method) return Fail(fmt::format("method {} cannot be called from a page", b.name));
    return b.method(args_json);
  }
  return Fail(fmt::format("no bound method with id {}", id));
}

std::string BridgeScript(const std::vector<Binding>& bindings) {
  // Full names always; a bare method name only when one service has it.
  nlohmann::json ids = nlohmann::json::object();
  // The first pass counts the bindings that end in each method name. With main.A.Open, main.A.Save
  // and main.B.Save, "Open" gets a short entry and "Save" does not.
  std::map<std::string, int> bare_count;
  for (const auto& b : bindings) {
    auto dot = b.name.rfind('.');
    if (dot != std::string::npos) bare_count[b.name.substr(dot + 1)]++;
  }
  for (const auto& b : bindings) {
    uint32_t id = FNV1a(b.name);
    ids[b.name] = id;
    auto dot = b.name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string bare = b.name.substr(dot + 1);
    if (bare_count[bare] == 1) ids[bare] = id;
  }
  // Each call takes the next seq and parks its promise in pending until _settle runs with that
  // seq; a second settle finds nothing and is ignored. Numeric names skip the table, so
  // DispatchCall is what refuses an unknown number. _emit walks a copy of the listener set, so a
  // listener may remove itself while it runs.
  return "(function () {\n"
         "  if (location.protocol !== 'vantrel:' || location.host !== 'app') return;\n"
         "  if (window.vantrelBridge) return;\n"
         "  const ids = " +
         ids.dump() +
         ";\n"
         "  const pending = new Map();\n"
         "  const listeners = new Map();\n"
         "  let seq = 0;\n"
         "  function post(text) {\n"
         "    if (window.webkit && window.webkit.messageHandlers && "
         "window.webkit.messageHandlers.vantrel) {\n"
         "      window.webkit.messageHandlers.vantrel.postMessage(text);\n"
         "    } else if (window.chrome && window.chrome.webview) {\n"
         "      window.chrome.webview.postMessage(text);\n"
         "    } else {\n"
         "      throw new Error('no desktop shell');\n"
         "    }\n"
         "  }\n"
         "  function idOf(name) {\n"
         "    if (typeof name === 'number') return name >>> 0;\n"
         "    if (/^[0-9]+$/.test(String(name))) return Number(name) >>> 0;\n"
         "    return Object.prototype.hasOwnProperty.call(ids, name) ? ids[name] : undefined;\n"
         "  }\n"
         "  const bridge = {\n"
         "    call(name, args) {\n"
         "      return new Promise((resolve, reject) => {\n"
         "        const method = idOf(name);\n"
         "        if (method === undefined) { reject(new Error('unknown method: ' + name)); "
         "return; }\n"
         "        if (args === undefined) args = [];\n"
         "        else if (!Array.isArray(args)) args = [args];\n"
         "        const n = ++seq;\n"
         "        pending.set(n, { resolve, reject });\n"
         "        try { post(JSON.stringify({ seq: n, method, args })); }\n"
         "        catch (e) { pending.delete(n); reject(e); }\n"
         "      });\n"
         "    },\n"
         "    on(event, fn) {\n"
         "      if (!listeners.has(event)) listeners.set(event, new Set());\n"
         "      listeners.get(event).add(fn);\n"
         "      return () => listeners.get(event).delete(fn);\n"
         "    },\n"
         "    _settle(n, ok, value) {\n"
         "      const p = pending.get(n);\n"
         "      if (!p) return;\n"
         "      pending.delete(n);\n"
         "      if (ok) p.resolve(value); else p.reject(new Error(value));\n"
         "    },\n"
         "    _emit(event, value) {\n"
         "      const set = listeners.get(event);\n"
         "      if (set) for (const fn of Array.from(set)) { try { fn(value); } catch (e) { "
         "console.error(e); } }\n"
         "      window.dispatchEvent(new CustomEvent('vantrel:' + event, { detail: value }));\n"
         "    },\n"
         "  };\n"
         "  Object.defineProperty(window, 'vantrelBridge', { value: Object.freeze(bridge) });\n"
         "})();\n";
}

}  // namespace vantrel::platform::webview

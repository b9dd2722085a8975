#include "bootstrap/bootstrap.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "bootstrap/cli_tools.h"
#include "bootstrap/console/console.h"
#include "bootstrap/download.h"
#include "bootstrap/go.h"
#include "bootstrap/runtimes.h"
#include "common/env.h"
#include "common/text.h"

namespace vantrel::bootstrap {

namespace {

// The registry's fixed order; the installers of each piece register under
// these names.
const std::vector<std::string>& fixedOrder() {
  static const std::vector<std::string> order = {"uv",   "bun",    "go",      "gopls",
                                                 "lark", "notion", "autocli", "skills"};
  return order;
}

size_t rankOf(const std::string& name) {
  const auto& order = fixedOrder();
  auto it = std::find(order.begin(), order.end(), name);
  return static_cast<size_t>(it - order.begin());
}

// Adds initializer at its place in the fixed order, or in place of the one of
// the same name.
void insertOrReplace(std::vector<std::shared_ptr<Initializer>>& list,
                     std::shared_ptr<Initializer> initializer) {
  std::string name = initializer->Name();
  auto same =
      std::find_if(list.begin(), list.end(), [&](const auto& i) { return i->Name() == name; });
  if (same != list.end()) {
    *same = std::move(initializer);
    return;
  }
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const auto& i) { return rankOf(i->Name()) > rankOf(name); });
  list.insert(at, std::move(initializer));
}

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Initializer>> list;
  // Handed in by libraries above this one (the preset skills).
  std::vector<std::shared_ptr<Initializer>> handed_in;
};

// Under r.mu.
std::vector<std::shared_ptr<Initializer>> builtIn(const Registry& r) {
  std::vector<std::shared_ptr<Initializer>> list = {
      std::make_shared<UVInitializer>(),     std::make_shared<BunInitializer>(),
      std::make_shared<GoInitializer>(),     std::make_shared<GoplsInitializer>(),
      std::make_shared<LarkInitializer>(),   std::make_shared<NotionInitializer>(),
      std::make_shared<AutocliInitializer>()};
  for (const auto& i : r.handed_in) insertOrReplace(list, i);
  return list;
}

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->list = builtIn(*reg);
    return reg;
  }();
  return *r;
}

std::vector<std::shared_ptr<Initializer>> snapshot() {
  auto& r = registry();
  std::lock_guard g(r.mu);
  return r.list;
}

std::string listText(const std::vector<std::string>& names) {
  return "[" + text::Join(names, " ") + "]";
}

std::mutex progress_mu;
ProgressFunc progress_fn;

}  // namespace

void Register(std::shared_ptr<Initializer> initializer) {
  if (!initializer) return;
  auto& r = registry();
  std::lock_guard g(r.mu);
  insertOrReplace(r.list, std::move(initializer));
}

void RegisterBuiltIn(std::shared_ptr<Initializer> initializer) {
  if (!initializer) return;
  auto& r = registry();
  std::lock_guard g(r.mu);
  insertOrReplace(r.handed_in, initializer);
  insertOrReplace(r.list, std::move(initializer));
}

void ResetInitializersForTest() {
  auto& r = registry();
  std::lock_guard g(r.mu);
  r.list = builtIn(r);
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& i : snapshot()) out.push_back(i->Name());
  return out;
}

Status RunWith(const std::vector<std::string>& requested, bool mirror) {
  std::vector<std::string> names = requested.empty() ? Names() : requested;
  console::Info("即将初始化: {}", listText(names));
  std::map<std::string, std::shared_ptr<Initializer>> byName;
  for (auto& i : snapshot()) byName.emplace(i->Name(), i);
  Status first;
  for (const auto& name : names) {
    auto it = byName.find(name);
    if (it == byName.end()) {
      console::Failure("未知的环境: {}（可选: {}）", name, listText(Names()));
      if (first) first = Fail("未知的环境: " + name);
      continue;
    }
    console::Info("[{}] 开始检测...", name);
    // An exception is the caller's to catch: the set-up job reports it as an
    // internal error rather than as this step's failure.
    Status st = it->second->Run();
    if (!st) {
      console::Failure("[{}] 初始化失败: {}", name, st.error().Message());
      if (first) first = st;
      continue;
    }
    console::Success("[{}] 初始化完成", name);
    if (auto* m = dynamic_cast<MirrorConfigurer*>(it->second.get())) m->ConfigureMirror(mirror);
  }
  console::Success("环境初始化完成");
  return first;
}

void SetProgressFunc(ProgressFunc fn) {
  std::lock_guard g(progress_mu);
  progress_fn = std::move(fn);
}

bool HasProgressFunc() {
  std::lock_guard g(progress_mu);
  return static_cast<bool>(progress_fn);
}

void ReportProgress(int percent, const std::string& message) {
  ProgressFunc fn;
  {
    std::lock_guard g(progress_mu);
    fn = progress_fn;
  }
  if (fn) fn(percent, message);
}

std::vector<std::string> AppendProxyEnv(std::vector<std::string> env) {
  std::string proxy = env::Get("VANTREL_PROXY_URL");
  if (proxy.empty()) return env;
  console::Info("使用代理: {}", RedactURL(proxy));
  const std::vector<std::string> keys = {
      "HTTP_PROXY=", "HTTPS_PROXY=", "http_proxy=", "https_proxy="};
  // A child reads the first entry of a name, so inherited ones must go for
  // these to take their place.
  std::erase_if(env, [&](const std::string& entry) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& k) { return entry.starts_with(k); });
  });
  for (const auto& key : keys) env.push_back(key + proxy);
  return env;
}

}  // namespace vantrel::bootstrap

#include "tools/approval/approval.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/json.h"
#include "platform/agentkit/interrupt.h"

namespace vantrel::tools::approval {

namespace agentkit = vantrel::platform::agentkit;
namespace stdfs = std::filesystem;

namespace {

const ContextKey<std::shared_ptr<Registry>> kRegistryKey{"approval registry"};

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return {};
  // Keys are resolved paths, so the home folder is compared resolved too: a
  // linked home would otherwise never look too broad.
  std::error_code ec;
  stdfs::path real = stdfs::weakly_canonical(home, ec);
  if (ec) return stdfs::path(home).lexically_normal().string();
  return real.string();
}

// A folder key that would approve the whole disk or the user's home (or a
// folder above it) is too broad to remember: such a decision counts once.
bool tooBroadToRemember(std::string_view kind, const std::string& key) {
  if (kind != kKindFile) return false;
  stdfs::path p = stdfs::path(key).lexically_normal();
  if (p.empty() || p == p.root_path() || p.parent_path() == p) return true;
  std::string home = homeFolder();
  if (home.empty()) return false;
  stdfs::path h(home);
  // p is home or an ancestor of home.
  auto rel = h.lexically_relative(p);
  if (rel.empty()) return false;
  return rel == "." || *rel.begin() != "..";
}

}  // namespace

bool DirMatchFunc(const std::string& key, const std::set<std::string>& approved) {
  stdfs::path p(key);
  while (true) {
    if (approved.count(p.string())) return true;
    stdfs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == p) return false;
    p = parent;
  }
}

bool Store::IsApproved(const std::string& key) const {
  std::lock_guard lock(mu_);
  if (all_) return true;
  if (matcher_) return matcher_(key, items_);
  return items_.count(key) > 0;
}

void Store::approve(const std::string& key) {
  std::lock_guard lock(mu_);
  items_.insert(key);
}

void Store::setApproveAll() {
  std::lock_guard lock(mu_);
  all_ = true;
}

Store* Registry::get(std::string_view kind) const {
  auto it = stores_.find(kind);
  return it == stores_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Registry> NewRegistry() {
  auto r = std::make_shared<Registry>();
  r->stores_.emplace(std::string(kKindCommand), std::make_unique<Store>());
  r->stores_.emplace(std::string(kKindFile), std::make_unique<Store>(DirMatchFunc));
  r->stores_.emplace(std::string(kKindDispatch), std::make_unique<Store>());
  r->stores_.emplace(std::string(kKindFetch), std::make_unique<Store>());
  return r;
}

std::shared_ptr<Registry> NewAutoApproveRegistry() {
  auto r = NewRegistry();
  for (auto kind : {kKindCommand, kKindFile, kKindDispatch}) r->get(kind)->setApproveAll();
  r->unattended_ = true;
  return r;
}

Context WithRegistry(const Context& ctx, std::shared_ptr<Registry> registry) {
  return ctx.WithValue(kRegistryKey, std::move(registry));
}

std::shared_ptr<Registry> FromContext(const Context& ctx) {
  const auto* r = ctx.Value(kRegistryKey);
  return r ? *r : nullptr;
}

Store* getStore(const Context& ctx, std::string_view kind) {
  const auto* r = ctx.Value(kRegistryKey);
  if (!r || !*r) return nullptr;
  return (*r)->get(kind);
}

Error ErrUserRejected() { return Error(kUserRejected, "user rejected the operation"); }

bool IsUserRejected(const Error& err) { return err.Is(kUserRejected); }

namespace {

// What one tool call has asked so far, kept in its interrupt's state: the
// items the user allowed and the one the pending question is about. A call
// may ask for several items (an outside path, then a hook in it; a fetch,
// then its redirect), and the answer is only ever about the item asked.
struct Asked {
  std::vector<std::string> allowed;
  std::string pending;
  bool known = false;  // a state of this form was found
};

Asked readAsked(const agentkit::InterruptState& st) {
  Asked a;
  const std::string* text = st.has_state ? st.state.Get<std::string>() : nullptr;
  if (!text) return a;
  auto j = ParseJSON(*text);
  if (!j || !j->is_object()) return a;
  try {
    a.allowed = j->value("allowed", std::vector<std::string>{});
    a.pending = j->value("pending", std::string());
    a.known = true;
  } catch (const std::exception&) {
    return Asked{};
  }
  return a;
}

Error ask(const Context& ctx, const std::string& message, Asked asked, std::string item) {
  json state = {{"allowed", std::move(asked.allowed)}, {"pending", std::move(item)}};
  return agentkit::StatefulInterrupt(ctx, agentkit::AnyValue::Of(message),
                                     agentkit::AnyValue::Of(ToJSON(state)));
}

bool allows(int64_t decision) {
  return decision == ApproveOnce || decision == ApproveKey || decision == ApproveAll;
}

}  // namespace

Status Require(const Context& ctx, std::string_view kind, const std::string& key,
               const std::string& message) {
  Store* store = getStore(ctx, kind);
  if (store && store->IsApproved(key)) return {};

  const std::string item = std::string(kind) + ":" + key;
  auto state = agentkit::GetInterruptState(ctx);
  if (!state.was_interrupted) return tl::unexpected(ask(ctx, message, {}, item));
  Asked asked = readAsked(state);
  if (std::find(asked.allowed.begin(), asked.allowed.end(), item) != asked.allowed.end()) {
    return {};
  }
  auto resume = agentkit::GetResumeContext<int64_t>(ctx);
  if (!resume.is_target) {
    // The user answered another interrupt of this run: stay pending.
    return tl::unexpected(agentkit::StatefulInterrupt(ctx, agentkit::AnyValue{}, state.state));
  }
  if (asked.known && asked.pending != item) {
    // The answer was about another item of this call; this one is asked now.
    if (resume.has_data && allows(resume.data)) asked.allowed.push_back(asked.pending);
    return tl::unexpected(ask(ctx, message, std::move(asked), item));
  }
  if (!resume.has_data) return tl::unexpected(ErrUserRejected());
  switch (resume.data) {
    case ApproveOnce:
      return {};
    case ApproveKey:
      if (store && !tooBroadToRemember(kind, key)) store->approve(key);
      return {};
    case ApproveAll:
      if (store) store->setApproveAll();
      return {};
    default:
      return tl::unexpected(ErrUserRejected());
  }
}

}  // namespace vantrel::tools::approval

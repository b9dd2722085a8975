#include "tools/approval/approval.h"

#include <cstdlib>
#include <filesystem>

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
  return r;
}

std::shared_ptr<Registry> NewAutoApproveRegistry() {
  auto r = NewRegistry();
  for (auto kind : {kKindCommand, kKindFile, kKindDispatch}) r->get(kind)->setApproveAll();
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

Status Require(const Context& ctx, std::string_view kind, const std::string& key,
               const std::string& message) {
  Store* store = getStore(ctx, kind);
  if (store && store->IsApproved(key)) return {};

  auto state = agentkit::GetInterruptState(ctx);
  if (!state.was_interrupted) {
    return tl::unexpected(agentkit::Interrupt(ctx, agentkit::AnyValue::Of(message)));
  }
  auto resume = agentkit::GetResumeContext<int64_t>(ctx);
  if (!resume.is_target) {
    // The user answered another interrupt of this run: stay pending.
    return tl::unexpected(agentkit::Interrupt(ctx, agentkit::AnyValue{}));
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

#include "platform/agentkit/callbacks.h"

#include <mutex>

namespace vantrel::platform::agentkit {

namespace {

struct Handlers {
  std::mutex mu;
  std::vector<std::shared_ptr<CallbackHandler>> list;
};

Handlers& handlers() {
  static Handlers* h = new Handlers();
  return *h;
}

std::vector<std::shared_ptr<CallbackHandler>> snapshot() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  return h.list;
}

const ContextKey<RunInfo> kRunInfoKey{"agentkit run info"};

RunInfo runInfo(const Context& ctx) {
  if (const RunInfo* ri = ctx.Value(kRunInfoKey)) return *ri;
  return RunInfo{};
}

}  // namespace

void AddGlobalHandler(std::shared_ptr<CallbackHandler> handler) {
  if (!handler) return;
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  h.list.push_back(std::move(handler));
}

void ClearGlobalHandlers() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  h.list.clear();
}

bool HasGlobalHandlers() {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  return !h.list.empty();
}

Context EnsureRunInfo(const Context& ctx, RunInfo info) {
  if (ctx.Value(kRunInfoKey)) return ctx;
  return ctx.WithValue(kRunInfoKey, std::move(info));
}

Context OnStart(const Context& ctx, const CallbackInput& input) {
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  for (const auto& h : snapshot()) out = h->OnStart(out, ri, input);
  return out;
}

Context OnEnd(const Context& ctx, const CallbackOutput& output) {
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  for (const auto& h : snapshot()) out = h->OnEnd(out, ri, output);
  return out;
}

Context OnError(const Context& ctx, const Error& error) {
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  for (const auto& h : snapshot()) out = h->OnError(out, ri, error);
  return out;
}

std::pair<Context, StreamReader<CallbackOutput>> OnEndWithStream(const Context& ctx,
                                                                 StreamReader<CallbackOutput> stream) {
  auto hs = snapshot();
  if (hs.empty()) return {ctx, std::move(stream)};
  auto copies = std::move(stream).Copy(hs.size() + 1);
  Context out = ctx;
  RunInfo ri = runInfo(ctx);
  for (size_t i = 0; i < hs.size(); ++i) out = hs[i]->OnEndWithStream(out, ri, std::move(copies[i]));
  return {out, std::move(copies.back())};
}

}  // namespace vantrel::platform::agentkit

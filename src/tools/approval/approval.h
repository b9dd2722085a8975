// Per-run approvals. A tool that needs the user's consent calls Require: the
// first time it stops the run with an interrupt whose information is the
// message; when the run is resumed the re-run call finds the user's decision
// and goes on, remembers it for the rest of the run, or reports a rejection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace vantrel::tools::approval {

inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindDispatch = "dispatch";
// A fetch of an address on this machine or a private network.
inline constexpr std::string_view kKindFetch = "fetch";

// The integer that answers an approval interrupt; anything else, a value of
// another type or no value counts as DenyOnce.
enum ApprovalDecision : int {
  DenyOnce = 0,
  ApproveOnce = 1,
  ApproveKey = 2,  // remember the key in the kind's store for the rest of the run
  ApproveAll = 3,  // approve every request of the kind for the rest of the run
};

// Replaces the exact key comparison of a store.
using MatchFunc = std::function<bool(const std::string& key, const std::set<std::string>& approved)>;

// True when the key or one of its ancestor folders is approved.
bool DirMatchFunc(const std::string& key, const std::set<std::string>& approved);

// One kind's approvals; safe under concurrent tool calls.
class Store {
 public:
  explicit Store(MatchFunc matcher = nullptr) : matcher_(std::move(matcher)) {}
  bool IsApproved(const std::string& key) const;
  void approve(const std::string& key);
  void setApproveAll();

 private:
  mutable std::mutex mu_;
  std::set<std::string> items_;
  bool all_ = false;
  MatchFunc matcher_;
};

// The approvals of one run: one store per kind, fixed when built.
class Registry {
 public:
  // The store of the kind, or nullptr.
  Store* get(std::string_view kind) const;
  // A run with no one to ask (NewAutoApproveRegistry): what must be asked
  // and is not covered by the auto-approval is refused instead.
  bool Unattended() const { return unattended_; }

 private:
  friend std::shared_ptr<Registry> NewRegistry();
  friend std::shared_ptr<Registry> NewAutoApproveRegistry();
  std::map<std::string, std::unique_ptr<Store>, std::less<>> stores_;
  bool unattended_ = false;
};

// Stores "command" (exact keys), "file" (folder matching), "dispatch" (exact),
// "fetch" (exact).
std::shared_ptr<Registry> NewRegistry();
// "command", "file" and "dispatch" approve everything; the run is unattended,
// so fetches of local and private addresses are refused.
std::shared_ptr<Registry> NewAutoApproveRegistry();

Context WithRegistry(const Context& ctx, std::shared_ptr<Registry> registry);
// The run's registry, or nullptr when the context carries none.
std::shared_ptr<Registry> FromContext(const Context& ctx);
Store* getStore(const Context& ctx, std::string_view kind);

// "user rejected the operation"; recognised through wrapping by its kind.
Error ErrUserRejected();
bool IsUserRejected(const Error& err);

// Ok when the action may go on; ErrUserRejected on a rejection; otherwise the
// framework's interrupt signal, which the tool returns unchanged as its error.
Status Require(const Context& ctx, std::string_view kind, const std::string& key,
               const std::string& message);

}  // namespace vantrel::tools::approval

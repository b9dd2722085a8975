// The state of the dispatch terminal view; apart from view.cpp only its
// tests use it.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "agents/middlewares/dispatch/internal.h"
#include "platform/term/term.h"

namespace vantrel::agents::middlewares::dispatch {

struct taskCard {
  std::string description;
  std::string status;  // "waiting", "running", "done", "error" or "timeout"
  std::vector<std::string> operations;
  std::string content;
};

class dispatchModel final : public platform::term::Model {
 public:
  std::vector<taskCard> tasks;
  int cursor = 0;
  int expanded = -1;
  int scrollY = 0;
  int width = 80;
  bool allDone = false;
  bool cancelled = false;

  void Init(platform::term::Program& program) override;
  void Update(platform::term::Program& program, const std::any& msg) override;
  std::string View() const override;

  void applyEvent(const viewEvent& ev);
  // True when the program should quit.
  bool handleKey(const platform::term::Key& key);
  std::string renderCollapsed(int i, int w) const;
  std::string renderExpanded(int i, int w) const;
  int cardBorderColor(int i) const;
};

dispatchModel newDispatchModel(const std::vector<taskItem>& tasks);
int statusColor(const std::string& status);
std::string statusIcon(const std::string& status);

}  // namespace vantrel::agents::middlewares::dispatch

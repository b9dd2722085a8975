#include "qlevent/event.h"

#include "agents/middlewares/dispatch/internal.h"

namespace vantrel::agents::middlewares::dispatch {

void sendEvent(ProgressQueue& queue, viewEvent ev) { queue.TrySend(std::move(ev)); }

void forwardEvents(const Context& ctx, const std::vector<taskItem>& tasks, ProgressQueue& queue) {
  while (auto rec = queue.Recv()) {
    json detail = json::object();  // keys come out sorted
    detail["task_index"] = rec->TaskIndex;
    detail["description"] =
        rec->TaskIndex >= 0 && static_cast<size_t>(rec->TaskIndex) < tasks.size()
            ? tasks[rec->TaskIndex].Description
            : std::string();
    detail["event_type"] = rec->Type;
    detail["event_detail"] = rec->Content;
    qlevent::Event ev;
    ev.Type = qlevent::kEventDispatchProgress;
    ev.ActionType = rec->Type;
    ev.Detail = ToJSON(detail);
    // Progress is best effort: a failing callback must not stop the drain.
    (void)qlevent::DispatchEvent(ctx, std::move(ev));
  }
}

bool drainProgress(ProgressQueue& queue) {
  while (queue.Recv()) {
  }
  return false;
}

}  // namespace vantrel::agents::middlewares::dispatch

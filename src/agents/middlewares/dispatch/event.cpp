/*
 * Moves progress records from the sub-tasks to whoever watches them: sendEvent queues them without
 * blocking, and on the receiving side forwardEvents turns them into run events while drainProgress
 * just discards them.
 */
#include "qlevent/event.h"

#include "agents/middlewares/dispatch/internal.h"

namespace vantrel::agents::middlewares::dispatch {

bool isStateRecord(const std::string& type) {
  return type == "start" || type == "done" || type == "error" || type == "timeout";
}

void sendEvent(ProgressQueue& queue, viewEvent ev) {
  if (isStateRecord(ev.Type)) {
    queue.TrySend(std::move(ev));
    return;
  }
  // Check and send must be one step: with 63 records waiting, two senders could both pass the
  // check and eat into the slots kept for state records. State records skip this lock but count
  // towards the 64 while they wait.
  std::lock_guard lock(queue.send_mu_);
  if (queue.Size() >= kProgressCapacity) return;
  queue.TrySend(std::move(ev));
}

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

void drainProgress(ProgressQueue& queue) {
  while (queue.Recv()) {
  }
}

}  // namespace vantrel::agents::middlewares::dispatch

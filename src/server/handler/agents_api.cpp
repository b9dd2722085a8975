// GET /agents and the schedule routes: each checks its input, calls the
// registry or the scheduler, and shapes the reply; the services own the state.
#include "server/handler/agents_api.h"

#include <map>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "common/json_fields.h"
#include "config/config.h"
#include "log/log.h"
#include "server/api/response.h"
#include "tools/scheduler/scheduler.h"

namespace vantrel::server::handler {

namespace {

// One element of the agents list. GetAgentsHandler fills it by position, so the order of these
// fields must match that braced initializer; swapping two strings here would still compile and put
// values under the wrong keys.
struct AgentInfoResponse {
  std::string Name;
  std::string Description;
  std::string Template;
  std::string Model;
  std::vector<std::string> Tools;
  std::vector<std::string> Aliases;
};

}  // namespace
}  // namespace vantrel::server::handler

// The specialization has to sit outside the handler namespace, which is why that namespace is
// closed and reopened around it, and it must come before GetAgentsHandler encodes the type.
template <>
struct vantrel::jsonf::Table<vantrel::server::handler::AgentInfoResponse> {
  using R = vantrel::server::handler::AgentInfoResponse;
  static constexpr auto fields = std::tuple{Key("name", &R::Name),
                                            Key("description", &R::Description),
                                            OmitEmpty("template", &R::Template),
                                            OmitEmpty("model", &R::Model),
                                            OmitEmpty("tools", &R::Tools),
                                            OmitEmpty("aliases", &R::Aliases)};
};

namespace vantrel::server::handler {

namespace {

namespace sched = tools::scheduler;

// The built-in personas whose model is a setting of the agents section.
std::string builtinModel(const std::string& name, const config::Agents& a) {
  // The pointer keeps two cases apart: null means the name has no setting and gives "", while a
  // setting that exists but is empty gives "default". So "coder" with an empty CoderModel yields
  // "default", and an unlisted name yields "".
  const std::string* setting = nullptr;
  if (name == "coder") setting = &a.CoderModel;
  if (name == "researcher") setting = &a.ResearcherModel;
  if (name == "analyst") setting = &a.AnalystModel;
  if (name == "remote") setting = &a.VisitorModel;
  if (name == "generalist") setting = &a.AssistantModel;
  if (setting == nullptr) return "";
  return setting->empty() ? "default" : *setting;
}

// The scheduler, or a 503 reply and nullptr.
sched::Scheduler* schedulerOr503(engine::Ctx& c) {
  // On nullptr the reply is already written, so callers must return at once without writing
  // another.
  sched::Scheduler* s = sched::Global();
  if (s == nullptr) api::Fail(c, 503, "scheduler not initialized");
  return s;
}

// A task id that can name a folder: one plain path component.
bool plainName(const std::string& id) {
  // Only whole dot names and separators are refused: "a..b" passes, ".." and "a/b" do not. An
  // empty id passes too, so callers reject it beforehand.
  return id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\\') == std::string::npos;
}

ojson tasksJSON(const std::vector<sched::ScheduledTask>& tasks) {
  // Starting from an explicit array makes an empty task list come out as [] rather than null.
  ojson list = ojson::array();
  for (const auto& t : tasks) list.push_back(sched::TaskToJSON(t));
  return list;
}

}  // namespace

void GetAgentsHandler(engine::Ctx& c) {
  auto entries = agents::GetRegistry();
  // A local copy that must outlive the map below, which holds pointers into its Custom.Agents. If
  // two custom agents share a name, the later one wins.
  config::Config cfg = config::Get();
  std::map<std::string, const config::CustomAgent*> custom;
  for (const auto& a : cfg.Custom.Agents) custom[a.Name] = &a;

  ojson list = ojson::array();
  for (const auto& e : entries) {
    AgentInfoResponse r{e->Name, e->Description, "", builtinModel(e->Name, cfg.Agents),
                        {},      e->Aliases};
    // A custom entry replaces the built-in model even when its own Model is empty: "coder" would
    // go from "default" to "".
    if (auto it = custom.find(e->Name); it != custom.end()) {
      r.Template = it->second->Template;
      r.Model = it->second->Model;
      r.Tools.assign(it->second->Tools.begin(), it->second->Tools.end());
    }
    list.push_back(jsonf::Encode(r));
  }
  api::OK(c, std::move(list));
}

void GetScheduleTasksHandler(engine::Ctx& c) {
  auto* s = schedulerOr503(c);
  if (s == nullptr) return;
  auto tasks = s->GetTasks(c.Query("status"));
  if (!tasks) {
    log::Stderrf("failed to get schedule tasks: {}", tasks.error().Message());
    return api::Fail(c, 500, tasks.error().Message());
  }
  api::OK(c, ojson{{"tasks", tasksJSON(*tasks)}, {"total", tasks->size()}});
}

void AddScheduleTaskHandler(engine::Ctx& c) {
  auto* s = schedulerOr503(c);
  if (s == nullptr) return;
  json body;
  sched::ScheduleAddRequest req;
  // The object check guards the lookups by key below; a body such as [1] ends in the 400 reply.
  bool ok = c.BindJSON(body) && body.is_object();
  for (auto [key, out] : {std::pair{"task", &req.Task}, std::pair{"cron_expr", &req.CronExpr},
                          std::pair{"execute_at", &req.ExecuteAt}}) {
    if (!ok) break;
    auto it = body.find(key);
    // An absent or null key leaves the request field at its initial value, so
    // {"task":"x","cron_expr":null} sets only Task.
    if (it == body.end() || it->is_null()) continue;
    // A wrong type, as in {"task":5}, ends the loop on its next round and refuses the whole
    // request before the scheduler is called.
    if (!it->is_string()) ok = false;
    if (ok) *out = it->get<std::string>();
  }
  if (!ok) return api::Fail(c, 400, "Invalid request body");
  ojson r = s->ScheduleAdd(c.Context(), req);
  // The scheduler reports failure inside its JSON result; a result without "success" counts as
  // failed.
  if (!r.value("success", false)) return api::Fail(c, 400, r.value("error_message", ""));
  api::OK(c, ojson{{"message", r.value("message", "")}, {"task", r["task"]}});
}

void CancelScheduleTaskHandler(engine::Ctx& c) {
  std::string id = c.Param("id");
  // Checked before the scheduler is fetched, so an empty id gets 400 even when no scheduler
  // exists.
  if (id.empty()) return api::Fail(c, 400, "task ID is required");
  auto* s = schedulerOr503(c);
  if (s == nullptr) return;
  ojson r = s->ScheduleCancel(c.Context(), {id});
  if (!r.value("success", false)) return api::Fail(c, 400, r.value("error_message", ""));
  api::OK(c, ojson{{"message", r.value("message", "")}});
}

void GetTaskResultHandler(engine::Ctx& c) {
  std::string id = c.Param("id");
  if (id.empty()) return api::Fail(c, 400, "task ID is required");
  auto* s = schedulerOr503(c);
  if (s == nullptr) return;
  auto result = s->ReadTaskResult(id);
  if (!result) return api::Fail(c, 404, result.error().Message());
  api::OK(c, ojson{{"task_id", id}, {"result", *result}});
}

void GetTaskHistoryHandler(engine::Ctx& c) {
  std::string id = c.Param("id");
  if (id.empty()) return api::Fail(c, 400, "task ID is required");
  auto* s = schedulerOr503(c);
  if (s == nullptr) return;
  // Stays empty for an id that is not a plain name: ".." gets a successful reply with no history
  // and total 0, and the scheduler is never asked.
  std::vector<sched::HistoryEntry> entries;
  if (plainName(id)) {
    auto listed = s->ListHistoryEntries(id);
    if (!listed) return api::Fail(c, 500, listed.error().Message());
    entries = std::move(*listed);
  }
  ojson history = ojson::array();
  for (const auto& e : entries)
    history.push_back(ojson{{"filename", e.Filename}, {"time", e.Time}});
  api::OK(c, ojson{{"task_id", id}, {"history", std::move(history)}, {"total", entries.size()}});
}

void GetTaskHistoryFileHandler(engine::Ctx& c) {
  std::string id = c.Param("id");
  std::string filename = c.Param("filename");
  if (id.empty() || filename.empty()) {
    return api::Fail(c, 400, "task ID and filename are required");
  }
  auto* s = schedulerOr503(c);
  if (s == nullptr) return;
  // Unlike the history listing, which answers such an id with an empty list, a single file has
  // nothing to return, so this is a 404.
  if (!plainName(id)) return api::Fail(c, 404, "task not found: " + id);
  auto content = s->ReadHistoryFile(id, filename);
  if (!content) return api::Fail(c, 404, content.error().Message());
  api::OK(c, ojson{{"task_id", id}, {"filename", filename}, {"content", *content}});
}

}  // namespace vantrel::server::handler

#include "tools/todo/todo.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/session.h"
#include "storage/db.h"
#include "storage/records.h"

namespace vantrel::tools::todo {

namespace {

constexpr const char* kNoSession = "会话 ID 未设置，todo 工具需要在会话上下文中使用";
constexpr const char* kNoDB = "数据库未初始化";
constexpr const char* kBadPriority = "优先级必须是 low, medium, high 或 urgent 之一";
constexpr const char* kBadStatus = "状态必须是 pending, in_progress, completed 或 cancelled 之一";
constexpr const char* kEmptyID = "待办事项 ID 不能为空";

bool validStatus(const std::string& s) {
  return s == "pending" || s == "in_progress" || s == "completed" || s == "cancelled";
}
bool validPriority(const std::string& p) {
  return p == "low" || p == "medium" || p == "high" || p == "urgent";
}

// One lock per session for the whole process: tool sets are built afresh for
// every agent, so a lock of their own would let two agents of one session
// overwrite each other's load-change-save.
class SessionLocks {
 public:
  // The caller must keep the returned pointer for as long as it holds the mutex. The map has only
  // a weak reference, so if the last owner let go, the next caller would get a different mutex and
  // the two would no longer exclude each other.
  std::shared_ptr<std::mutex> Get(const std::string& session) {
    std::lock_guard lock(mu_);
    // operator[] adds an empty entry for a new session; its lock() gives null, which leads to a
    // new mutex below.
    auto& weak = locks_[session];
    auto m = weak.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      weak = m;
    }
    // Forget sessions nobody holds any more, so the map stays small.
    for (auto it = locks_.begin(); it != locks_.end();) {
      // The sweep must come after the entry is filled: m keeps this session's entry alive, whereas
      // a fresh empty one counts as expired and would be erased. erase returns the next iterator,
      // so the loop never steps from a removed element.
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    return m;
  }

 private:
  // Guards the map only. It is released before the caller locks the session's mutex, so a long
  // operation in one session does not hold up the others.
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

SessionLocks& sessionLocks() {
  static SessionLocks locks;
  return locks;
}

// "todo_<unix nanoseconds>", strictly increasing in the process so that ids
// made in the same nanosecond (or after a clock step back) never collide.
std::string generateID() {
  static std::mutex mu;
  static int64_t last = 0;
  std::lock_guard lock(mu);
  int64_t now = Time::Now().UnixNano();
  // With last at 1000, a clock reading of 1000 gives 1001, and a clock set back to 900 then gives
  // 1002. Once the clock is ahead again, its own value is used.
  last = std::max(now, last + 1);
  return fmt::format("todo_{}", last);
}

Todo todoFromItem(const storage::TodoItem& it) {
  return Todo{it.ID,       it.SessionID, it.Title,     it.Description, it.Status,
              it.Priority, it.CreatedAt, it.UpdatedAt, it.CompletedAt};
}
std::vector<Todo> todosFromItems(const std::vector<storage::TodoItem>& items) {
  std::vector<Todo> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(todoFromItem(it));
  return out;
}
storage::TodoItem itemFromTodo(const Todo& t) {
  return storage::TodoItem{t.ID,       t.SessionID, t.Title,     t.Description, t.Status,
                           t.Priority, t.CreatedAt, t.UpdatedAt, t.CompletedAt};
}

ojson listJSON(const std::vector<Todo>& todos) {
  ojson a = ojson::array();
  for (const auto& t : todos) a.push_back(TodoToJSON(t));
  return a;
}

// The frame every handler runs after its argument checks: session, lock,
// database, load; then `change` edits the list and says whether to save.
struct Frame {
  std::string session;
  // The body edits this list in place; the edits reach the database only if it also sets save.
  std::vector<Todo> todos;
};

// zero_counts names the count fields that a successful result of the same tool has. With
// {"added_count"} the failure carries added_count 0, so a reader finds the field in either case.
ojson failure(const std::string& msg, std::initializer_list<const char*> zero_counts = {}) {
  ojson r = ojson::object();
  r["success"] = false;
  r["message"] = "";
  for (const char* k : zero_counts) r[k] = 0;
  r["error_message"] = msg;
  return r;
}

// Runs the frame; `body` gets the loaded list and returns the result, or an
// error text. It sets `save` when the list must be written back.
template <class Body>
ojson runFrame(const Context& ctx, std::initializer_list<const char*> zero_counts, Body body) {
  // Without a session there is no list to work on, so this ends before any lock or database
  // access.
  std::string session = SessionIDFromCtx(ctx);
  if (session.empty()) return failure(kNoSession, zero_counts);
  auto mu = sessionLocks().Get(session);
  // Held until the function returns, over load, edit and save, so two agents of one session cannot
  // lose each other's changes. mu is declared before the guard and so outlives it: the mutex is
  // unlocked before it can be freed.
  std::lock_guard lock(*mu);
  auto db = storage::GetDB();
  if (!db) return failure(kNoDB, zero_counts);
  auto items = storage::LoadTodos(db.get(), session);
  // A failed load must not pass for an empty list, since a later save would then write that list
  // over the stored one.
  if (!items) return failure(fmt::format("加载待办列表失败: {}", items.error().Message()), zero_counts);
  Frame f{session, todosFromItems(*items)};
  bool save = false;
  Result<ojson> result = body(f, save);
  // Leaves before the save, so whatever the body changed before failing is dropped with the frame.
  if (!result) return failure(result.error().Message(), zero_counts);
  if (save) {
    std::vector<storage::TodoItem> out;
    out.reserve(f.todos.size());
    for (const auto& t : f.todos) out.push_back(itemFromTodo(t));
    // The complete list is written, not just the changed entries. If that fails, the body's
    // success result is discarded, so no change is reported that was not stored.
    if (auto s = storage::SaveTodos(db.get(), session, out); !s) {
      return failure(fmt::format("保存待办列表失败: {}", s.error().Message()), zero_counts);
    }
  }
  return *result;
}

ojson success(const std::string& msg) {
  ojson r = ojson::object();
  r["success"] = true;
  r["message"] = msg;
  return r;
}

// Expects title and priority to be checked already. Both times start equal and the completion time
// stays unset. The caller passes the time so that a batch can share one.
Todo newTodo(const std::string& session, const TodoAddRequest& req, const Time& now) {
  Todo t;
  t.ID = generateID();
  t.SessionID = session;
  t.Title = req.Title;
  t.Description = req.Description;
  t.Status = "pending";
  t.Priority = req.Priority;
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return t;
}

template <class Req>
ak::Ptr<ak::Tool> makeTool(std::shared_ptr<TodoTools> self, const char* name, const char* desc,
                           ojson (TodoTools::*handler)(const Context&, const Req&)) {
  // The lambda holds self, so the handlers' object lives as long as any tool made from it. A
  // handler's failure is already JSON, which is why this wrapper returns no error of its own.
  return ak::FunctionTool<Req, std::string>(
      name, desc, [self, handler](const Context& ctx, const Req& req) -> Result<std::string> {
        return ToJSON(((*self).*handler)(ctx, req));
      });
}

}  // namespace

ojson TodoToJSON(const Todo& t) {
  ojson j = ojson::object();
  j["id"] = t.ID;
  j["session_id"] = t.SessionID;
  j["title"] = t.Title;
  // Empty descriptions and priorities are left out, as is the completion time while it is unset;
  // readers must treat these keys as optional.
  jsonw::PutOmitEmpty(j, "description", t.Description);
  j["status"] = t.Status;
  jsonw::PutOmitEmpty(j, "priority", t.Priority);
  j["created_at"] = t.CreatedAt.FormatRFC3339Nano();
  j["updated_at"] = t.UpdatedAt.FormatRFC3339Nano();
  if (t.CompletedAt) j["completed_at"] = t.CompletedAt->FormatRFC3339Nano();
  return j;
}

ojson TodoTools::TodoAdd(const Context& ctx, const TodoAddRequest& req) {
  if (req.Title.empty()) return failure("待办事项标题不能为空");
  // An empty priority is allowed and stored as such. Both checks run before the frame, so bad
  // input costs no lock or database access.
  if (!req.Priority.empty() && !validPriority(req.Priority)) return failure(kBadPriority);
  return runFrame(ctx, {}, [&](Frame& f, bool& save) -> Result<ojson> {
    Todo t = newTodo(f.session, req, Time::Now());
    f.todos.push_back(t);
    save = true;
    ojson r = success("待办事项已添加");
    r["todo"] = TodoToJSON(t);
    return r;
  });
}

ojson TodoTools::TodoListFunc(const Context& ctx, const TodoListRequest& req) {
  // The save flag is ignored here, so listing never writes.
  return runFrame(ctx, {"total_count"}, [&](Frame& f, bool&) -> Result<ojson> {
    std::vector<Todo> listed;
    for (const auto& t : f.todos) {
      // An empty filter matches everything, and two filters must both match. The values are not
      // validated: an unknown status simply matches nothing.
      if ((req.Status.empty() || t.Status == req.Status) &&
          (req.Priority.empty() || t.Priority == req.Priority)) {
        listed.push_back(t);
      }
    }
    std::string msg = fmt::format("共有 {} 个待办事项", listed.size());
    if (!req.Status.empty()) msg += fmt::format("（状态: {}）", req.Status);
    if (!req.Priority.empty()) msg += fmt::format("（优先级: {}）", req.Priority);
    ojson r = success(msg);
    if (!listed.empty()) r["todos"] = listJSON(listed);
    r["total_count"] = listed.size();
    return r;
  });
}

// A field absent from the request keeps its value, and one that is present replaces it, so an
// empty description clears the old text.
ojson TodoTools::TodoUpdate(const Context& ctx, const TodoUpdateRequest& req) {
  if (req.ID.empty()) return failure(kEmptyID);
  if (req.Status && !validStatus(*req.Status)) return failure(kBadStatus);
  if (req.Priority && !validPriority(*req.Priority)) return failure(kBadPriority);
  return runFrame(ctx, {}, [&](Frame& f, bool& save) -> Result<ojson> {
    auto it = std::find_if(f.todos.begin(), f.todos.end(), [&](const Todo& t) { return t.ID == req.ID; });
    // An unknown ID fails the body, so nothing is written.
    if (it == f.todos.end()) return Fail(Errorf("未找到 ID 为 {} 的待办事项", req.ID));
    Time now = Time::Now();
    if (req.Title) it->Title = *req.Title;
    if (req.Description) it->Description = *req.Description;
    if (req.Status) {
      it->Status = *req.Status;
      // The first completion sets the time; marking the item completed again keeps it.
      if (*req.Status == "completed" && !it->CompletedAt) it->CompletedAt = now;
    }
    if (req.Priority) it->Priority = *req.Priority;
    it->UpdatedAt = now;
    save = true;
    ojson r = success("待办事项已更新");
    r["todo"] = TodoToJSON(*it);
    return r;
  });
}

ojson TodoTools::TodoDelete(const Context& ctx, const TodoDeleteRequest& req) {
  if (req.ID.empty()) return failure(kEmptyID);
  return runFrame(ctx, {}, [&](Frame& f, bool& save) -> Result<ojson> {
    size_t before = f.todos.size();
    std::erase_if(f.todos, [&](const Todo& t) { return t.ID == req.ID; });
    // An unchanged size means the ID was not there. Deleting the same ID twice therefore fails the
    // second time.
    if (f.todos.size() == before) return Fail(Errorf("未找到 ID 为 {} 的待办事项", req.ID));
    save = true;
    return success("待办事项已删除");
  });
}

ojson TodoTools::TodoBatchAdd(const Context& ctx, const TodoBatchAddRequest& req) {
  if (req.Todos.empty()) return failure("待办事项列表不能为空", {"added_count"});
  // All items are checked before the first is added, so one bad entry rejects the whole batch.
  // Positions in the messages count from 1: index 0 is reported as 1.
  for (size_t i = 0; i < req.Todos.size(); i++) {
    if (req.Todos[i].Title.empty()) {
      return failure(fmt::format("第 {} 个待办事项标题不能为空", i + 1), {"added_count"});
    }
    if (!req.Todos[i].Priority.empty() && !validPriority(req.Todos[i].Priority)) {
      return failure(fmt::format("第 {} 个待办事项优先级必须是 low, medium, high 或 urgent 之一", i + 1),
                     {"added_count"});
    }
  }
  return runFrame(ctx, {"added_count"}, [&](Frame& f, bool& save) -> Result<ojson> {
    // One time for the whole batch, so its items share their creation time; the ids still differ
    // because generateID never repeats a value.
    Time now = Time::Now();
    ojson added = ojson::array();
    for (const auto& item : req.Todos) {
      Todo t = newTodo(f.session, item, now);
      f.todos.push_back(t);
      added.push_back(TodoToJSON(t));
      std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    save = true;
    ojson r = success(fmt::format("成功添加 {} 个待办事项", req.Todos.size()));
    r["added_todos"] = std::move(added);
    r["added_count"] = req.Todos.size();
    return r;
  });
}

ojson TodoTools::TodoBatchDelete(const Context& ctx, const TodoBatchDeleteRequest& req) {
  if (req.IDs.empty()) return failure("ID 列表不能为空", {"deleted_count"});
  return runFrame(ctx, {"deleted_count"}, [&](Frame& f, bool& save) -> Result<ojson> {
    // Sets make a repeated ID count once and put the missing ones in sorted order. For a list with
    // a and b and the request b, b, x, one item is deleted and not_found_ids holds x.
    std::set<std::string> wanted(req.IDs.begin(), req.IDs.end());
    std::set<std::string> found;
    size_t before = f.todos.size();
    std::erase_if(f.todos, [&](const Todo& t) {
      if (!wanted.count(t.ID)) return false;
      found.insert(t.ID);
      return true;
    });
    std::vector<std::string> not_found;
    for (const auto& id : wanted) {
      if (!found.count(id)) not_found.push_back(id);
    }
    save = true;
    size_t deleted = before - f.todos.size();
    std::string msg = fmt::format("成功删除 {} 个待办事项", deleted);
    if (!not_found.empty()) msg += fmt::format("，{} 个 ID 未找到", not_found.size());
    ojson r = success(msg);
    r["deleted_count"] = deleted;
    if (!not_found.empty()) r["not_found_ids"] = not_found;
    return r;
  });
}

ojson TodoTools::TodoClear(const Context& ctx, const TodoClearRequest& req) {
  // An empty status is valid here and means every item, so it is let through before the check. A
  // misspelt one is refused instead of quietly clearing nothing.
  if (!req.Status.empty() && !validStatus(req.Status)) return failure(kBadStatus, {"cleared_count"});
  return runFrame(ctx, {"cleared_count"}, [&](Frame& f, bool& save) -> Result<ojson> {
    size_t before = f.todos.size();
    if (req.Status.empty()) {
      f.todos.clear();
    } else {
      std::erase_if(f.todos, [&](const Todo& t) { return t.Status == req.Status; });
    }
    save = true;
    // Taken from the sizes, so both branches share it; clearing an empty list succeeds with 0.
    size_t cleared = before - f.todos.size();
    ojson r = success(req.Status.empty()
                          ? fmt::format("成功清空 {} 个待办事项", cleared)
                          : fmt::format("成功清空 {} 个状态为 {} 的待办事项", cleared, req.Status));
    r["cleared_count"] = cleared;
    return r;
  });
}

Result<std::vector<ak::Ptr<ak::Tool>>> TodoTools::GetTools() {
  // Needs an object already owned by a shared_ptr and throws otherwise, so instances should come
  // from NewTodoTools.
  auto self = shared_from_this();
  return std::vector<ak::Ptr<ak::Tool>>{
      makeTool(self, "todo_add",
               "添加一个新的待办事项。\n\n仅在复杂、多步骤、跨成员协作，或用户明确要求跟踪进度时使用。"
               "不要为单步、简单、纯问答或短小修改创建 TODO。\n\n"
               "待办标题应是清晰的动作结果，例如“修复登录失败回归”，描述中写明完成标准。",
               &TodoTools::TodoAdd),
      makeTool(self, "todo_list",
               "列出所有待办事项，支持按状态和优先级过滤。用于查看当前任务列表、避免重复创建任务，"
               "或在完成一个任务后寻找下一项。",
               &TodoTools::TodoListFunc),
      makeTool(self, "todo_update",
               "更新待办事项的信息，包括标题、描述、状态和优先级。\n\n使用规范：\n"
               "- 开始执行某项工作前，将对应任务标记为 in_progress。\n"
               "- 只有完全完成并通过必要验证后，才能标记 completed。\n"
               "- 遇到错误、阻塞、测试失败、实现不完整时，不要标记 completed；保留 in_progress 或改为 "
               "cancelled，并说明原因。\n"
               "- 需求变化时更新标题/描述，而不是新建重复任务。",
               &TodoTools::TodoUpdate),
      makeTool(self, "todo_delete",
               "删除一个待办事项。仅用于移除误创建、已废弃或用户要求清理的任务；不要删除仍代表未完成工作的任务。",
               &TodoTools::TodoDelete),
      makeTool(self, "todo_batch_add",
               "批量添加多个待办事项。仅适用于复杂任务拆解后的多个明确步骤；每项都应有清晰目标和完成标准。",
               &TodoTools::TodoBatchAdd),
      makeTool(self, "todo_batch_delete",
               "批量删除多个待办事项。用于任务全部结束后的清理或移除误创建任务；不要删除仍需跟踪的未完成任务。",
               &TodoTools::TodoBatchDelete),
      makeTool(self, "todo_clear",
               "清空待办事项列表。谨慎使用；只在用户要求、会话任务全部结束，或需要清理 completed/cancelled "
               "项时使用。",
               &TodoTools::TodoClear),
  };
}

std::shared_ptr<TodoTools> NewTodoTools() { return std::make_shared<TodoTools>(); }

}  // namespace vantrel::tools::todo

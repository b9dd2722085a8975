// Per-session todo lists for agents: seven tools over the session's rows of
// the database. The session is the one the run's context carries, so every
// agent of one conversation works on the same list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/agentkit/tool.h"

namespace vantrel::tools::todo {

namespace ak = platform::agentkit;

struct Todo {
  std::string ID;
  std::string SessionID;
  std::string Title;
  std::string Description;
  std::string Status;
  std::string Priority;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> CompletedAt;
};
ojson TodoToJSON(const Todo& t);

struct TodoAddRequest {
  std::string Title;
  std::string Description;
  std::string Priority;
};
struct TodoListRequest {
  std::string Status;
  std::string Priority;
};
// An absent key leaves the field alone; a present one (also "") is applied.
struct TodoUpdateRequest {
  std::string ID;
  std::optional<std::string> Title;
  std::optional<std::string> Description;
  std::optional<std::string> Status;
  std::optional<std::string> Priority;
};
struct TodoDeleteRequest {
  std::string ID;
};
struct TodoBatchAddRequest {
  std::vector<TodoAddRequest> Todos;
};
struct TodoBatchDeleteRequest {
  std::vector<std::string> IDs;
};
struct TodoClearRequest {
  std::string Status;
};

// The tools of one agent build. Every call loads, changes and saves the whole
// list of its session under a lock shared by all tool sets of the process,
// so two agents of one session never lose each other's changes.
class TodoTools : public std::enable_shared_from_this<TodoTools> {
 public:
  // todo_add, todo_list, todo_update, todo_delete, todo_batch_add,
  // todo_batch_delete, todo_clear.
  Result<std::vector<ak::Ptr<ak::Tool>>> GetTools();

  // The handlers; each returns its result record, never an error.
  ojson TodoAdd(const Context& ctx, const TodoAddRequest& req);
  ojson TodoListFunc(const Context& ctx, const TodoListRequest& req);
  ojson TodoUpdate(const Context& ctx, const TodoUpdateRequest& req);
  ojson TodoDelete(const Context& ctx, const TodoDeleteRequest& req);
  ojson TodoBatchAdd(const Context& ctx, const TodoBatchAddRequest& req);
  ojson TodoBatchDelete(const Context& ctx, const TodoBatchDeleteRequest& req);
  ojson TodoClear(const Context& ctx, const TodoClearRequest& req);
};

std::shared_ptr<TodoTools> NewTodoTools();

}  // namespace vantrel::tools::todo

namespace vantrel::platform::agentkit {
template <>
struct Params<tools::todo::TodoAddRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::todo::TodoAddRequest::Title, "title", "待办事项标题"),
      Member(&tools::todo::TodoAddRequest::Description, "description", "待办事项详细描述", kOmitEmpty),
      Member(&tools::todo::TodoAddRequest::Priority, "priority",
             "优先级: low(低), medium(中), high(高), urgent(紧急)", kOmitEmpty)};
};
template <>
struct Params<tools::todo::TodoListRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::todo::TodoListRequest::Status, "status",
             "按状态过滤: pending(待处理), in_progress(进行中), completed(已完成), cancelled(已取消)",
             kOmitEmpty),
      Member(&tools::todo::TodoListRequest::Priority, "priority", "按优先级过滤: low, medium, high, urgent",
             kOmitEmpty)};
};
template <>
struct Params<tools::todo::TodoUpdateRequest> {
  static constexpr auto fields = std::tuple{
      Member(&tools::todo::TodoUpdateRequest::ID, "id", "待办事项ID"),
      Member(&tools::todo::TodoUpdateRequest::Title, "title", "新的标题"),
      Member(&tools::todo::TodoUpdateRequest::Description, "description", "新的描述"),
      Member(&tools::todo::TodoUpdateRequest::Status, "status", "新的状态: pending, in_progress, completed, cancelled"),
      Member(&tools::todo::TodoUpdateRequest::Priority, "priority", "新的优先级: low, medium, high, urgent")};
};
template <>
struct Params<tools::todo::TodoDeleteRequest> {
  static constexpr auto fields = std::tuple{Member(&tools::todo::TodoDeleteRequest::ID, "id", "待办事项ID")};
};
template <>
struct Params<tools::todo::TodoBatchAddRequest> {
  static constexpr auto fields =
      std::tuple{Member(&tools::todo::TodoBatchAddRequest::Todos, "todos", "待办事项列表")};
};
template <>
struct Params<tools::todo::TodoBatchDeleteRequest> {
  static constexpr auto fields =
      std::tuple{Member(&tools::todo::TodoBatchDeleteRequest::IDs, "ids", "待办事项ID列表")};
};
template <>
struct Params<tools::todo::TodoClearRequest> {
  static constexpr auto fields = std::tuple{Member(
      &tools::todo::TodoClearRequest::Status, "status",
      "仅清空指定状态的待办事项: pending, in_progress, completed, cancelled。不指定则清空所有",
      kOmitEmpty)};
};
}  // namespace vantrel::platform::agentkit

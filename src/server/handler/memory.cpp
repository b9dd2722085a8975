/*
 * Serves the long-term memory over HTTP: list, delete, clear, count, read the index, and turn a
 * conversation into a stored procedure. Each handler fetches the active manager itself and holds a
 * shared pointer to it until it has answered. When memory is off, the list answers with an empty
 * array and the other routes with 400.
 */
#include "server/handler/memory.h"

#include "common/text.h"
#include "memory/manager.h"
#include "server/api/response.h"

namespace vantrel::server::handler {

namespace {

constexpr std::string_view kMemoryOff = "长期记忆未启用";

// The manager, or nullptr after answering that memory is off.
std::shared_ptr<memory::Manager> activeOrFail(engine::Ctx& c) {
  // On nullptr the reply is already written, so a caller must return without answering again.
  auto m = memory::ActiveManager();
  if (!m) api::Fail(c, 400, kMemoryOff);
  return m;
}

// A key of the request body matched without regard to letter case.
const json* anyCase(const json& obj, std::string_view key) {
  // The first match in the object's order wins. The argument must be an object, and the result
  // points into it, so it is valid only as long as the body lives. A key holding null is still
  // found, so callers check the type.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::ToLower(it.key()) == text::ToLower(key)) return &it.value();
  }
  return nullptr;
}

void listMemory(engine::Ctx& c) {
  auto m = memory::ActiveManager();
  if (!m) return api::OK(c, ojson::array());
  auto entries = m->List();
  if (entries.empty()) return api::OK(c);  // an enabled memory without entries: null
  ojson out = ojson::array();
  for (const auto& e : entries) out.push_back(memory::EntryToJSON(e));
  api::OK(c, std::move(out));
}

void deleteMemory(engine::Ctx& c) {
  auto m = activeOrFail(c);
  if (!m) return;
  json body;
  const json* summary = nullptr;
  // An unreadable body, one that is not an object and a missing key all leave summary null and
  // share one answer.
  if (c.BindJSON(body) && body.is_object()) summary = anyCase(body, "summary");
  if (!summary || !summary->is_string() || summary->get<std::string>().empty()) {
    return api::Fail(c, 400, "参数错误: summary 不能为空");
  }
  size_t n = m->Delete(summary->get<std::string>());
  if (n == 0) return api::Fail(c, 404, "未找到匹配的记忆条目");
  api::OK(c, ojson{{"deleted", n}});
}

void clearMemory(engine::Ctx& c) {
  auto m = activeOrFail(c);
  if (!m) return;
  // Counted before clearing, as afterwards there is nothing left to report.
  size_t n = m->Count();
  m->Clear();
  api::OK(c, ojson{{"cleared", n}});
}

void memoryStats(engine::Ctx& c) {
  auto m = activeOrFail(c);
  if (!m) return;
  ojson out = ojson::object();
  // JSON keys are texts: three entries in layer 1 become "1": 3.
  for (const auto& [layer, count] : m->GetLayerStats()) out[std::to_string(layer)] = count;
  api::OK(c, std::move(out));
}

void memoryIndex(engine::Ctx& c) {
  auto m = activeOrFail(c);
  if (!m) return;
  api::OK(c, ojson{{"index", m->GetL1Index()}});
}

void crystallizeMemory(engine::Ctx& c) {
  auto m = activeOrFail(c);
  if (!m) return;
  json body;
  if (auto st = c.BindJSON(body); !st)
    return api::Fail(c, 400, "参数错误: " + st.error().Message());
  auto bad = [&](std::string_view why) { api::Fail(c, 400, "参数错误: " + std::string(why)); };
  if (!body.is_object()) return bad("body must be a JSON object");
  const json* sid = anyCase(body, "session_id");
  const json* msgs = anyCase(body, "messages");
  if (!sid || !sid->is_string() || sid->get<std::string>().empty())
    return bad("session_id is required");
  if (!msgs || !msgs->is_array()) return bad("messages is required");
  // Role and content only: this request cannot carry tool calls.
  std::vector<memory::CrystalMsg> conv;
  for (const auto& item : *msgs) {
    if (!item.is_object()) return bad("a message must be an object");
    memory::CrystalMsg cm;
    const json* role = anyCase(item, "role");
    const json* content = anyCase(item, "content");
    // A missing or null role or content passes and leaves its field at the default; any other type
    // refuses the whole request before anything is crystallized.
    if ((role && !role->is_null() && !role->is_string()) ||
        (content && !content->is_null() && !content->is_string())) {
      return bad("role and content must be texts");
    }
    if (role && role->is_string()) cm.Role = role->get<std::string>();
    if (content && content->is_string()) cm.Content = content->get<std::string>();
    conv.push_back(std::move(cm));
  }
  auto sop = m->Crystallize(sid->get<std::string>(), conv);
  if (!sop) return api::Fail(c, 500, "结晶化失败: " + sop.error().Message());
  // Success without a procedure is not an error and is answered without data.
  if (!*sop) return api::OK(c);
  api::OK(c, memory::SOPToJSON(**sop));
}

}  // namespace

void RegisterMemoryRoutes(engine::Engine& e) {
  auto g = e.Group("/api/vantrel/memory");
  g.GET("", listMemory);
  g.DELETE("", deleteMemory);
  g.POST("/clear", clearMemory);
  g.GET("/stats", memoryStats);
  g.GET("/l1-index", memoryIndex);
  g.POST("/crystallize", crystallizeMemory);
}

}  // namespace vantrel::server::handler

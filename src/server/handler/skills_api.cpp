/*
 * Turns HTTP requests about skills into calls on commands::skill and wraps what comes back in the
 * api reply. The handlers share no state. Required input is checked first, and when it is missing
 * the reply is 400 before the skill code is called. A failed list, search, install or removal is
 * logged and answered with 500, while a failed file listing or read is a 404 without a log line.
 */
#include "server/handler/skills_api.h"

#include <charconv>

#include "commands/skill/skill.h"
#include "log/log.h"
#include "server/api/response.h"

namespace vantrel::server::handler {

namespace {

namespace skill = commands::skill;

// A decimal integer, or nullopt for anything else (also an empty text).
std::optional<int> decimal(const std::string& s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses
  // trailing text: "1x" parses as 1 but stops before the x. A leading plus or space and a value
  // too large for int fail through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void listSkills(engine::Ctx& c) {
  auto skills = skill::ListLocalSkills();
  if (!skills) {
    log::Infof("failed to list skills: {}", skills.error().Message());
    return api::Fail(c, 500, skills.error().Message());
  }
  api::OK(c, ojson{{"skills", ojson(*skills)}, {"total", skills->size()}});
}

void searchSkills(engine::Ctx& c) {
  std::string q = c.Query("q");
  if (q.empty()) return api::Fail(c, 400, "keyword is required");
  auto page = decimal(c.Query("page"));
  int page_used = page && *page >= 1 ? *page : 1;
  auto size = decimal(c.Query("size"));
  // Out of range falls back to 20, not to the nearest bound: 51 asks for 20, not 50.
  int size_used = size && *size >= 1 && *size <= 50 ? *size : 20;
  std::string sort = c.Query("sort");
  if (sort.empty()) sort = "downloads";
  std::string order = c.Query("order");
  if (order.empty()) order = "desc";
  auto provider = skill::GetDefaultProvider();
  if (!provider) return api::Fail(c, 503, "no skill provider available");
  auto result = provider->Search(c.Context(), q, page_used, size_used, sort, order);
  if (!result) {
    log::Infof("failed to search skills: {}", result.error().Message());
    return api::Fail(c, 500, result.error().Message());
  }
  ojson reply(*result);
  // The values really used go back with the result, so a caller can see that its own were
  // replaced.
  reply["page"] = page_used;
  reply["size"] = size_used;
  api::OK(c, std::move(reply));
}

void installSkill(engine::Ctx& c) {
  json body;
  std::string slug;
  // A body that does not parse, is no object or has a slug that is not text leaves slug empty, so
  // these cases share the 400 below.
  if (c.BindJSON(body) && body.is_object()) {
    auto it = body.find("slug");
    if (it != body.end() && it->is_string()) slug = it->get<std::string>();
  }
  if (slug.empty()) return api::Fail(c, 400, "slug is required");
  auto provider = skill::GetDefaultProvider();
  if (!provider) return api::Fail(c, 503, "no skill provider available");
  if (auto st = skill::InstallSkillFromProvider(c.Context(), slug, "", *provider); !st) {
    log::Infof("failed to install skill: slug={}, err={}", slug, st.error().Message());
    return api::Fail(c, 500, st.error().Message());
  }
  api::OK(c, ojson{{"slug", slug}, {"message", "skill installed"}});
}

void removeSkill(engine::Ctx& c) {
  std::string slug = c.Param("slug");
  if (slug.empty()) return api::Fail(c, 400, "slug is required");
  if (auto st = skill::RemoveLocalSkill(slug); !st) {
    log::Infof("failed to remove skill: slug={}, err={}", slug, st.error().Message());
    return api::Fail(c, 500, st.error().Message());
  }
  api::OK(c, ojson{{"slug", slug}, {"message", "skill removed"}});
}

void listSkillFiles(engine::Ctx& c) {
  std::string slug = c.Param("slug");
  if (slug.empty()) return api::Fail(c, 400, "slug is required");
  auto files = skill::ListSkillFiles(slug, c.Query("path"));
  // The error's kind is not looked at: a refused path and a skill that is not installed both give
  // 404.
  if (!files) return api::Fail(c, 404, files.error().Message());
  api::OK(c, ojson{{"slug", slug}, {"files", ojson(*files)}});
}

void readSkillFile(engine::Ctx& c) {
  std::string slug = c.Param("slug");
  std::string path = c.Query("path");
  if (slug.empty() || path.empty()) return api::Fail(c, 400, "slug and path are required");
  auto content = skill::ReadSkillFile(slug, path);
  if (!content) return api::Fail(c, 404, content.error().Message());
  api::OK(c, ojson{{"slug", slug}, {"path", path}, {"content", std::move(*content)}});
}

}  // namespace

void RegisterSkillRoutes(engine::Engine& e) {
  auto v = e.Group("/api/vantrel");
  v.GET("/skills", listSkills);
  v.GET("/skills/search", searchSkills);
  v.POST("/skills/install", installSkill);
  v.DELETE("/skills/:slug", removeSkill);
  v.GET("/skills/:slug/files", listSkillFiles);
  v.GET("/skills/:slug/file", readSkillFile);
}

}  // namespace vantrel::server::handler

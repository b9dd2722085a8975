#include "skillmeta/skillmeta.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/text.h"

namespace vantrel::skillmeta {

namespace {

namespace stdfs = std::filesystem;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (isBlank(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

std::string unquote(std::string_view v) {
  v = text::TrimSpace(v);
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

using Fields = std::map<std::string, std::string>;

std::optional<Fields> parseYAML(const std::string& front) {
  try {
    YAML::Node root = YAML::Load(front);
    if (!root.IsMap()) return std::nullopt;
    Fields f;
    for (const char* key : {"name", "description", "context", "agent", "model"}) {
      YAML::Node n = root[key];
      if (n && n.IsScalar()) f[key] = n.as<std::string>();
    }
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// For front matters that are not valid YAML (an unquoted colon in a
// description, say): top-level "key: value" lines.
Fields parseLines(const std::string& front) {
  Fields f;
  for (const auto& line : text::Split(front, "\n")) {
    if (line.empty() || isBlank(line[0])) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(text::TrimSpace(std::string_view(line).substr(0, colon)));
    if (key == "name" || key == "description" || key == "context" || key == "agent" || key == "model") {
      f[key] = unquote(std::string_view(line).substr(colon + 1));
    }
  }
  return f;
}

// The first line of the body that is text rather than a heading.
std::string describeFromBody(const std::string& body) {
  for (const auto& line : text::Split(body, "\n")) {
    std::string_view t = text::TrimSpace(line);
    if (t.empty() || t.front() == '#' || t.find_first_not_of('-') == std::string_view::npos) continue;
    return collapseSpace(t);
  }
  return {};
}

}  // namespace

SkillMeta Parse(std::string content, const std::string& fallback_name) {
  if (text::StartsWith(content, "\xEF\xBB\xBF")) content.erase(0, 3);
  content = text::ReplaceAll(content, "\r", "");

  Fields fields;
  std::string body = content;
  auto lines = text::Split(content, "\n");
  if (!lines.empty() && text::TrimSpace(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string_view t = text::TrimSpace(lines[i]);
      if (t != "---" && t != "...") continue;
      std::vector<std::string> front(lines.begin() + 1, lines.begin() + static_cast<long>(i));
      std::string front_text = text::Join(front, "\n");
      auto parsed = parseYAML(front_text);
      fields = parsed ? std::move(*parsed) : parseLines(front_text);
      std::vector<std::string> rest(lines.begin() + static_cast<long>(i) + 1, lines.end());
      body = text::Join(rest, "\n");
      break;
    }
  }

  SkillMeta m;
  m.Name = std::string(text::TrimSpace(fields["name"]));
  if (m.Name.empty()) m.Name = std::string(text::TrimSpace(fallback_name));
  m.Body = std::string(text::TrimSpace(body));
  m.Description = collapseSpace(fields["description"]);
  if (m.Description.empty()) m.Description = describeFromBody(m.Body);
  if (m.Description.empty()) m.Description = "技能：" + m.Name;
  m.Context = std::string(text::TrimSpace(fields["context"]));
  m.Agent = std::string(text::TrimSpace(fields["agent"]));
  m.Model = std::string(text::TrimSpace(fields["model"]));
  return m;
}

Result<SkillMeta> ReadDir(const std::string& dir, const std::string& fallback_name) {
  stdfs::path upper = stdfs::path(dir) / "SKILL.md";
  auto data = fs::ReadFile(upper);
  if (!data && data.error().Is(kNotFound)) data = fs::ReadFile(stdfs::path(dir) / "skill.md");
  if (!data) return tl::unexpected<Error>(std::move(data).error());
  return Parse(std::move(*data), fallback_name);
}

}  // namespace vantrel::skillmeta

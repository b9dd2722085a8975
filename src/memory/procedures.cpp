/*
 * Turns procedures into Markdown text with front matter and back, and keeps procedures and session
 * archives in memory beside the folders they are written to. RenderSOP and ParseSOP are a pair:
 * what the writer cleans follows from how the reader splits lines, strips quotes and looks for
 * "---". The procedure store writes a registered procedure at once and answers lookups from its
 * map alone, under a shared lock; Load fills that map from the folder. The archive store takes no
 * lock and keeps its list oldest first.
 */
#include "memory/procedures.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/fs.h"
#include "common/text.h"
#include "memory/entry.h"

namespace vantrel::memory {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kEmDash = "—";

// Both kinds of separator count whatever the platform, because ids end up as file names.
bool holdsSlash(std::string_view id) {
  return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos;
}

std::string trimmedText(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Strips whole runs of quotes, not one matched pair, and leaves escapes inside the text as they
// are.
std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// A front-matter value kept on one line whose "---" would not end the front
// matter and whose quotes at either end would not be lost.
std::string frontMatterSafe(std::string_view v) {
  // One line and trimmed first, so the quote checks below look at the ends the reader will see.
  // The loop ends because an em dash holds no hyphen; "----" becomes an em dash and one hyphen.
  std::string s = trimmedText(OneLine(v));
  while (s.find("---") != std::string::npos) s = text::ReplaceAll(s, "---", std::string(kEmDash));
  // trimQuotes removes straight quotes only, so a curly one survives the reading.
  if (!s.empty() && s.front() == '"') s.replace(0, 1, "“");
  // A title that is one lone quote was already replaced above; its last byte is then no straight
  // quote and stays.
  if (!s.empty() && s.back() == '"') s.replace(s.size() - 1, 1, "”");
  return s;
}

// A body line item: one line, trimmed as the reader trims it.
std::string bodySafe(std::string_view v) { return trimmedText(OneLine(v)); }

// A plain split on commas, with no regard to quotes: ["build", "test"] loses its brackets and
// splits into two items, which are cleaned one by one. A value without brackets gives an empty
// list, and so does [].
std::vector<std::string> parseTriggerKeywords(std::string_view v) {
  std::vector<std::string> out;
  if (!v.starts_with("[") || !v.ends_with("]") || v.size() < 2) return out;
  for (const auto& item : text::Split(v.substr(1, v.size() - 2), ",")) {
    // Space goes before quotes, since trimQuotes stops at the first character that is no quote.
    std::string k = trimQuotes(text::TrimSpace(item));
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

}  // namespace

// Empty lists become null rather than []. The steps value starts as null too, and push_back turns
// it into an array at the first step.
ojson SOPToJSON(const L3SOP& sop) {
  ojson j;
  j["id"] = sop.ID;
  j["title"] = sop.Title;
  j["trigger_keywords"] = sop.TriggerKeywords.empty() ? ojson(nullptr) : ojson(sop.TriggerKeywords);
  ojson steps = nullptr;
  for (const auto& s : sop.Steps) {
    steps.push_back(ojson{{"action", s.Action}, {"expected", s.Expected}});
  }
  j["steps"] = steps;
  j["prerequisites"] = sop.Prerequisites.empty() ? ojson(nullptr) : ojson(sop.Prerequisites);
  j["pitfalls"] = sop.Pitfalls.empty() ? ojson(nullptr) : ojson(sop.Pitfalls);
  return j;
}

// A section without items is left out, heading included, and ParseSOP then leaves that list empty.
// The title is written twice, but only the front matter copy is read back.
std::string RenderSOP(const L3SOP& sop) {
  std::string title = frontMatterSafe(sop.Title);
  std::string out = "---\n";
  out += "id: " + sop.ID + "\n";
  out += "title: " + title + "\n";
  std::vector<std::string> quoted;
  for (const auto& k : sop.TriggerKeywords) {
    // ParseSOP ends the front matter at the next "---" even inside a quoted keyword, so it is
    // replaced here too.
    std::string safe = k;
    while (safe.find("---") != std::string::npos)
      safe = text::ReplaceAll(safe, "---", std::string(kEmDash));
    quoted.push_back(text::Quote(safe));
  }
  out += "trigger_keywords: [" + text::Join(quoted, ", ") + "]\n";
  out += "---\n";
  out += "\n# " + title + "\n\n";
  if (!sop.Steps.empty()) {
    out += "## Steps\n\n";
    int n = 1;
    for (const auto& s : sop.Steps) {
      // Numbered from 1 in list order; the reader goes by the order of the lines and ignores the
      // number.
      out += fmt::format("{}. **{}**", n++, bodySafe(s.Action));
      std::string expected = bodySafe(s.Expected);
      if (!expected.empty()) out += " — *" + expected + "*";
      out += "\n";
    }
    out += "\n";
  }
  if (!sop.Prerequisites.empty()) {
    out += "## Prerequisites\n\n";
    for (const auto& p : sop.Prerequisites) out += "- " + bodySafe(p) + "\n";
    out += "\n";
  }
  if (!sop.Pitfalls.empty()) {
    out += "## Pitfalls\n\n";
    for (const auto& p : sop.Pitfalls) out += "- " + bodySafe(p) + "\n";
    out += "\n";
  }
  return out;
}

// For "1. **run** — *done*" the text after ". " starts with "**", the next "**" at offset 5 closes
// the action "run", and what follows the dash and star is "done*", cut at its last star to "done".
// Whatever stands before ". " is not checked.
std::optional<SOPStep> ParseStepLine(std::string_view line) {
  auto dot = line.find(". ");
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = text::TrimSpace(line.substr(dot + 2));
  if (!rest.starts_with("**")) return std::nullopt;
  auto close = rest.find("**", 2);
  // With no closing "**" the whole text becomes the action, so "1. **run" gives "**run".
  if (close == std::string_view::npos) return SOPStep{std::string(rest), ""};
  SOPStep s;
  s.Action = std::string(rest.substr(2, close - 2));
  std::string_view after = text::TrimSpace(rest.substr(close + 2));
  std::string marker = std::string(kEmDash) + " *";
  if (after.starts_with(marker)) {
    std::string_view body = after.substr(marker.size());
    // The last star is the closing one, so "x*y*" gives "x*y". Without a star, Expected stays
    // empty.
    auto last = body.rfind('*');
    if (last != std::string_view::npos) s.Expected = std::string(body.substr(0, last));
  }
  return s;
}

// Unknown keys, unknown sections and lines that fit no rule are skipped. Only a missing opening or
// closing "---" and an empty id are errors, and the id is checked last, after the body has been
// read.
Result<L3SOP> ParseSOP(std::string_view data) {
  if (!data.starts_with("---")) return vantrel::Fail("missing frontmatter header");
  // At most three pieces: "", the front matter, the body (later "---" kept).
  auto first = data.find("---");
  auto second = data.find("---", first + 3);
  if (second == std::string_view::npos) return vantrel::Fail("invalid frontmatter format");
  std::string_view front = text::TrimSpace(data.substr(first + 3, second - first - 3));
  std::string_view body = data.substr(second + 3);
  L3SOP sop;
  for (const auto& raw : text::Split(front, "\n")) {
    std::string_view l = text::TrimSpace(raw);
    if (l.empty() || l.starts_with("#")) continue;
    // Only the first colon splits, so "title: a: b" gives the title "a: b". A key that occurs
    // twice keeps its last value.
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::TrimSpace(l.substr(0, colon));
    std::string_view value = text::TrimSpace(l.substr(colon + 1));
    if (key == "id") {
      sop.ID = trimQuotes(value);
    } else if (key == "title") {
      sop.Title = trimQuotes(value);
    } else if (key == "trigger_keywords") {
      sop.TriggerKeywords = parseTriggerKeywords(value);
    }
  }
  // Empty until the first "## " heading, so body text before it belongs to no section and is
  // dropped.
  std::string section;
  for (const auto& raw : text::Split(body, "\n")) {
    std::string_view l = text::TrimSpace(raw);
    if (l.starts_with("## ")) {
      section = trimmedText(l.substr(3));
      continue;
    }
    if (l.starts_with("# ")) continue;
    if (section == "Steps") {
      if (l.empty()) continue;
      if (auto s = ParseStepLine(l)) sop.Steps.push_back(std::move(*s));
    } else if (section == "Prerequisites" || section == "Pitfalls") {
      if (!l.starts_with("- ")) continue;
      auto& list = section == "Prerequisites" ? sop.Prerequisites : sop.Pitfalls;
      list.push_back(trimmedText(l.substr(2)));
    }
  }
  if (sop.ID.empty()) return vantrel::Fail("sop has no ID");
  return sop;
}

Result<L3SOP> ParseSOPFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (!data) return tl::unexpected(data.error());
  return ParseSOP(*data);
}

// ---- L3 store ----

Status L3Store::write(const L3SOP& sop) const {
  // Takes no lock itself: Register and Save call this while they hold mu_ exclusively.
  return AtomicWrite((stdfs::path(dir_) / (sop.ID + ".md")).string(), RenderSOP(sop));
}

// One exclusive lock covers choosing the id, storing and writing, so two callers cannot pick the
// same fresh id. An id already present gets the new procedure; holders of the old pointer keep the
// old one.
Result<SOPPtr> L3Store::Register(L3SOP sop) {
  std::unique_lock lock(mu_);
  if (sop.ID.empty()) {
    // Unique within the process and not taken by a procedure read from disk.
    do {
      sop.ID = fmt::format("sop_{}", UniqueNanos());
    } while (sops_.count(sop.ID));
  }
  // Checked before the map changes, so a refused id leaves no trace in memory or on disk.
  if (holdsSlash(sop.ID)) {
    return vantrel::Fail(
        fmt::format("sop id {} must not hold a path separator", text::Quote(sop.ID)));
  }
  auto stored = std::make_shared<const L3SOP>(std::move(sop));
  sops_[stored->ID] = stored;
  if (auto st = write(*stored); !st) return tl::unexpected(st.error());
  return stored;
}

// A keyword matches when either text contains the other in lower case. One match is enough to list
// the procedure, and the results come in id order, the order of the map.
std::vector<SOPPtr> L3Store::FindByTrigger(const std::vector<std::string>& words) const {
  std::vector<std::string> lw;
  for (const auto& w : words) lw.push_back(text::ToLower(w));
  std::shared_lock lock(mu_);
  std::vector<SOPPtr> out;
  for (const auto& [id, sop] : sops_) {
    bool hit = false;
    for (const auto& k : sop->TriggerKeywords) {
      std::string lk = text::ToLower(k);
      for (const auto& w : lw) {
        if (lk.find(w) != std::string::npos || w.find(lk) != std::string::npos) {
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
    if (hit) out.push_back(sop);
  }
  return out;
}

// The pointer shares ownership, so it stays valid after the lock is released, even when Load
// clears the map.
Result<SOPPtr> L3Store::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sops_.find(id);
  if (it == sops_.end())
    return vantrel::Fail(kNotFound, fmt::format("sop {} not found", text::Quote(id)));
  return it->second;
}

std::vector<SOPPtr> L3Store::ListAll() const {
  std::shared_lock lock(mu_);
  std::vector<SOPPtr> out;
  for (const auto& [id, sop] : sops_) out.push_back(sop);
  return out;
}

size_t L3Store::Count() const {
  std::shared_lock lock(mu_);
  return sops_.size();
}

// The map is emptied first, so a failure leaves the store empty or partly filled. Files that
// cannot be read or parsed are skipped without an error.
Status L3Store::Load(const Context& ctx) {
  std::unique_lock lock(mu_);
  sops_.clear();
  if (auto st = fs::MkdirAll(dir_, 0755); !st)
    return FailWrap("failed to create sop dir", st.error());
  std::vector<stdfs::path> files;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // A second error code, so a failed type check on one entry neither ends the listing nor counts
    // as a failed read.
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    if (it->path().filename().string().ends_with(".md")) files.push_back(it->path());
  }
  if (ec) return FailWrap("failed to read sop dir", Error(ec.message()));
  // Directory order is unspecified; sorting makes the last name win when two files hold the same
  // id.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    TRY(ctx.Check());
    auto sop = ParseSOPFile(f.string());
    if (!sop || holdsSlash(sop->ID)) continue;
    // Copied first: the right side of the assignment below is evaluated before the left, so
    // sop->ID would already be moved from when used as the key.
    std::string id = sop->ID;
    sops_[id] = std::make_shared<const L3SOP>(std::move(*sop));
  }
  return Ok();
}

// Pointers are gathered under the shared lock, then the exclusive lock is taken anew for each
// file, so lookups can run between two writes. The first failure stops the save, and files already
// written stay.
Status L3Store::Save(const Context& ctx) {
  std::vector<SOPPtr> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, sop] : sops_) {
      TRY(ctx.Check());
      all.push_back(sop);
    }
  }
  for (const auto& sop : all) {
    std::unique_lock lock(mu_);
    if (auto st = write(*sop); !st) {
      return FailWrap(fmt::format("failed to save sop {}", text::Quote(sop->ID)), st.error());
    }
  }
  return Ok();
}

// ---- L4 ----

std::string EncodeArchive(const L4Archive& a) {
  ojson j;
  j["session_id"] = a.SessionID;
  j["compressed_summary"] = a.CompressedSummary;
  // Load accepts this null as well as a missing key.
  j["key_decisions"] = a.KeyDecisions.empty() ? ojson(nullptr) : ojson(a.KeyDecisions);
  j["created_at"] = a.CreatedAt.FormatRFC3339Nano();
  return ToJSON(j);
}

Status L4Store::writeArchive(const L4Archive& a) const {
  if (holdsSlash(a.SessionID)) {
    return vantrel::Fail(fmt::format("archive session id {} must not hold a path separator",
                                     text::Quote(a.SessionID)));
  }
  return AtomicWrite((stdfs::path(dir_) / (a.SessionID + ".json.gz")).string(), EncodeArchive(a));
}

Status L4Store::Save(const Context& ctx) const {
  for (const auto& a : archives_) {
    TRY(ctx.Check());
    if (auto st = writeArchive(a); !st) {
      return FailWrap(fmt::format("save archive {}", a.SessionID), st.error());
    }
  }
  return Ok();
}

// A missing folder means no archives and is not created, unlike in L3Store::Load. Archives are
// read into a local list that is moved in at the end, so a failed listing or context check leaves
// those held before untouched.
Status L4Store::Load(const Context& ctx) {
  std::error_code ec;
  if (!stdfs::exists(dir_, ec)) {
    archives_.clear();
    return Ok();
  }
  std::vector<stdfs::path> files;
  for (stdfs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    if (it->path().filename().string().ends_with(".json.gz")) files.push_back(it->path());
  }
  if (ec) return FailWrap("read archive dir", Error(ec.message()));
  std::sort(files.begin(), files.end());
  std::vector<L4Archive> read;
  for (const auto& f : files) {
    TRY(ctx.Check());
    auto data = fs::ReadFile(f);
    if (!data) continue;
    auto j = ParseJSON(*data);
    if (!j || !j->is_object()) continue;
    // The JSON getters throw on a value of another type; catching inside the loop drops only that
    // file.
    try {
      L4Archive a;
      a.SessionID = j->value("session_id", "");
      a.CompressedSummary = j->value("compressed_summary", "");
      if (j->contains("key_decisions") && !(*j)["key_decisions"].is_null()) {
        a.KeyDecisions = (*j)["key_decisions"].get<std::vector<std::string>>();
      }
      // A missing time leaves CreatedAt at its default, while a text that does not parse as a time
      // drops the archive.
      if (j->contains("created_at")) {
        auto t = Time::ParseRFC3339((*j)["created_at"].get<std::string>());
        if (!t) continue;
        a.CreatedAt = *t;
      }
      if (holdsSlash(a.SessionID)) continue;
      read.push_back(std::move(a));
    } catch (const std::exception&) {
      continue;  // a field of the wrong kind
    }
  }
  // Files were read in name order, so archives of equal time stay in that order.
  std::stable_sort(read.begin(), read.end(), [](const L4Archive& a, const L4Archive& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  archives_ = std::move(read);
  return Ok();
}

// Sorts a copy, so archives_ itself stays oldest first. An n beyond the size gives the whole list.
std::vector<L4Archive> L4Store::ListRecent(int n) const {
  std::vector<L4Archive> out = archives_;
  std::stable_sort(out.begin(), out.end(), [](const L4Archive& a, const L4Archive& b) {
    return a.CreatedAt > b.CreatedAt;
  });
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

// The sort is stable, so a new archive goes after those already held with the same time.
void L4Store::Put(L4Archive a) {
  archives_.push_back(std::move(a));
  std::stable_sort(archives_.begin(), archives_.end(), [](const L4Archive& x, const L4Archive& y) {
    return x.CreatedAt < y.CreatedAt;
  });
}

}  // namespace vantrel::memory

/*
 * Loads line-based memory texts whole, edits and searches them in memory, and renders them back.
 * For the index and the facts, changes reach the disk when Save hands the full rendered text to
 * AtomicWrite. Separators inside scenes, pointers, rules and summaries are replaced on storing or
 * rendering, so a line reads back with the same parts. Both stores keep lower-cased copies for
 * searching, and a change to an entry must change its copy too. A missing file is no error: it
 * gives the built-in axioms or an empty store.
 */
#include "memory/layers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/fs.h"
#include "common/text.h"

namespace vantrel::memory {

namespace {

namespace stdfs = std::filesystem;

// In bytes, without the line feed but with a carriage return before it. A line of exactly 65536
// bytes still passes.
constexpr size_t kMaxLine = 64 * 1024;
// Three bytes in UTF-8, so code that steps over it uses kArrow.size().
constexpr std::string_view kArrow = "→";

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Splits at "\n" (dropping one "\r" before it); fails on an over-long line.
Result<std::vector<std::string_view>> splitLines(std::string_view data) {
  // The pieces are views into data, which must outlive them. A final line break adds no empty last
  // line, and empty input gives an empty list.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    std::string_view line = data.substr(pos, end - pos);
    if (line.size() > kMaxLine) return vantrel::Fail("line longer than 64 KiB");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
  }
  return out;
}

// Empty parts vanish: "b,, c" gives "b" and "c", and a blank string gives an empty list.
std::vector<std::string> splitAndTrim(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& part : text::Split(s, ",")) {
    std::string t = trimmed(part);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  std::error_code ec;
  // Just a clear "not there" counts as missing. When the check itself fails, the read below goes
  // ahead, so that its error reaches the caller and the file is not taken for absent.
  if (!stdfs::exists(path, ec) && !ec) return std::optional<std::string>();
  auto data = fs::ReadFile(path);
  if (!data) return tl::unexpected(data.error());
  return std::optional<std::string>(std::move(*data));
}

// Takes what follows the separator, which must include the space: "Enforcement:soft" gives an
// empty string, and parseAxiomBlock then falls back to "hard".
std::string extractValue(std::string_view line) {
  if (auto p = line.find("**: "); p != std::string_view::npos) return trimmed(line.substr(p + 4));
  if (auto p = line.find(": "); p != std::string_view::npos) return trimmed(line.substr(p + 2));
  return {};
}

// The block starts right after "### ", so its first line is the name, with one extra "# " removed:
// "# Second" becomes "Second". Of the other lines the two known fields are read and the rest
// ignored; when a field appears twice, the later line wins.
Result<Axiom> parseAxiomBlock(std::string_view block) {
  auto lines = text::Split(block, "\n");
  std::string_view first = lines.empty() ? std::string_view() : std::string_view(lines[0]);
  if (first.starts_with("# ")) first.remove_prefix(2);
  Axiom a;
  a.Name = trimmed(first);
  if (a.Name.empty()) return vantrel::Fail("empty axiom name");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = text::TrimSpace(lines[i]);
    if (l.starts_with("**Enforcement**") || l.starts_with("Enforcement:")) {
      a.Enforcement = extractValue(l);
    } else if (l.starts_with("**Description**") || l.starts_with("Description:")) {
      a.Description = extractValue(l);
    }
  }
  // Covers both a block without the field and a field whose value came out empty.
  if (a.Enforcement.empty()) a.Enforcement = "hard";
  return a;
}

std::string lowered(std::string_view s) { return text::ToLower(s); }

}  // namespace

// ---- L0 ----

const std::vector<Axiom>& BuiltinAxioms() {
  // Built on first use and shared by later calls, so callers may keep the reference. The fields
  // are set by position: name, description, enforcement.
  static const std::vector<Axiom> v = {
      {"No Execution No Memory",
       "Any information written to L1/L2/L3 must originate from successful tool call results. "
       "Never store model inferences, guesses, unexecuted plans, or unverified assumptions as "
       "facts.",
       "hard"},
      {"Sacred Data Cannot Be Deleted",
       "Verified configurations, pitfall guides, and critical paths must never be discarded "
       "during refactoring or GC. Text can be compressed and layers can be migrated, but "
       "accuracy and traceability must not be lost.",
       "hard"},
      {"Minimal Sufficient Pointers",
       "Upper layers only retain the shortest identifiers needed to locate lower layers. One "
       "extra word is redundancy. Pointers must be precise enough to uniquely identify, but "
       "nothing more.",
       "hard"},
      {"Patch Only Updates",
       "Memory modifications must use patch-only writes with unique-match validation. "
       "Overwrites and code runs on memory files are forbidden. When in doubt, leave unchanged "
       "rather than risk corruption.",
       "hard"},
  };
  return v;
}

Result<std::vector<Axiom>> ParseAxioms(std::string_view text) {
  auto at = text.find("## Axioms");
  if (at == std::string_view::npos) return vantrel::Fail("section ## Axioms not found");
  // The first piece is the section heading with any text before the first axiom, which is why the
  // loop starts at 1. The section runs to the end of the text: a later "## " heading does not
  // close it, and its lines count towards the last axiom.
  auto pieces = text::Split(text.substr(at), "\n### ");
  if (pieces.size() < 2) return vantrel::Fail("no axioms found under ## Axioms");
  std::vector<Axiom> out;
  for (size_t i = 1; i < pieces.size(); ++i) {
    auto a = parseAxiomBlock(pieces[i]);
    // A block without a name is skipped, and the parse fails just when no block is left.
    if (a) out.push_back(std::move(*a));
  }
  if (out.empty()) return vantrel::Fail("no axioms parsed");
  return out;
}

// A file that cannot be read is an error and leaves the axioms as they were. A file that reads but
// holds no usable axiom still succeeds, with the built-in ones.
Status L0Store::Load(const Context&) {
  auto data = readIfExists(path_);
  if (!data) return FailWrap(fmt::format("l0: failed to read {}", path_), data.error());
  if (!*data) {
    axioms_ = BuiltinAxioms();
    return Ok();
  }
  auto parsed = ParseAxioms(**data);
  axioms_ = parsed ? std::move(*parsed) : BuiltinAxioms();
  return Ok();
}

// ---- L1 ----

std::string IndexSafeScene(std::string_view scene) {
  // Line breaks go first, then the arrow, then outer spaces: "build\nthen → test" becomes "build
  // then -> test". The trim matches the one in ParseL1Line, so a scene equals itself after a save
  // and a load.
  return trimmed(text::ReplaceAll(OneLine(scene), kArrow, "->"));
}

std::optional<L1Entry> ParseL1Line(std::string_view raw) {
  std::string_view line = text::TrimSpace(raw);
  if (!line.starts_with("## ")) return std::nullopt;
  line.remove_prefix(3);
  // The first arrow ends the scene, so a scene must not hold one itself.
  auto arrow = line.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  L1Entry e;
  e.Scene = trimmed(line.substr(0, arrow));
  std::string_view rest = text::TrimSpace(line.substr(arrow + kArrow.size()));
  if (auto r = rest.find("[RULES:"); r != std::string_view::npos) {
    // Steps over the 7 characters of "[RULES:". The closing bracket may be absent; what stands
    // before the opening one is the pointer list.
    std::string_view rules = rest.substr(r + 7);
    if (rules.ends_with("]")) rules.remove_suffix(1);
    e.Pointers = splitAndTrim(rest.substr(0, r));
    e.Rules = splitAndTrim(rules);
  } else {
    e.Pointers = splitAndTrim(rest);
  }
  return e;
}

// Without pointers the line ends in "→ ". ParseL1Line trims that space and still finds the arrow,
// so such an entry survives a round trip.
std::string RenderL1Line(const L1Entry& e) {
  std::string out = "## " + IndexSafeScene(e.Scene) + " → ";
  std::vector<std::string> pointers;
  // Add stores pointers and rules as given; they are made safe here, on the way to the file.
  for (const auto& p : e.Pointers) pointers.push_back(IndexSafeScene(p));
  out += text::Join(pointers, ", ");
  if (!e.Rules.empty()) {
    std::vector<std::string> rules;
    for (const auto& r : e.Rules) rules.push_back(IndexSafeScene(r));
    out += " [RULES: " + text::Join(rules, ", ") + "]";
  }
  return out;
}

L1Store::L1Store(const std::string& dir, int capacity)
    : path_((stdfs::path(dir) / "l1_index.md").string()), capacity_(capacity > 0 ? capacity : 30) {}

Status L1Store::Add(std::string scene, std::vector<std::string> pointers,
                    std::vector<std::string> rules) {
  // Compares with >= because Load does not apply the capacity: an index of 30 lines loaded with a
  // capacity of 3 stays whole and refuses new entries.
  if (entries_.size() >= static_cast<size_t>(capacity_)) {
    return vantrel::Fail(
        fmt::format("L1 index full: {} entries (max {})", entries_.size(), capacity_));
  }
  L1Entry e{IndexSafeScene(scene), std::move(pointers), std::move(rules)};
  // Must come before the move below, which takes the scene out of e. The two vectors run in
  // parallel, and Search relies on equal positions.
  lower_scenes_.push_back(lowered(e.Scene));
  entries_.push_back(std::move(e));
  return Ok();
}

// The scene is normalised as Add does it, so callers may pass the raw text. The pointers must
// match in number, order and spelling.
bool L1Store::Has(std::string_view scene, const std::vector<std::string>& pointers) const {
  std::string safe = IndexSafeScene(scene);
  for (const auto& e : entries_) {
    if (e.Scene == safe && e.Pointers == pointers) return true;
  }
  return false;
}

size_t L1Store::RemoveSingle(std::string_view scene, std::string_view pointer) {
  std::string safe = IndexSafeScene(scene);
  size_t removed = 0;
  for (size_t i = 0; i < entries_.size();) {
    const auto& e = entries_[i];
    // An entry that has further pointers besides this one is kept.
    if (e.Scene == safe && e.Pointers.size() == 1 && e.Pointers[0] == pointer) {
      // The erase ends the life of the reference e. Both vectors lose the same position, and i
      // stays put because the next entry has moved into it.
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      lower_scenes_.erase(lower_scenes_.begin() + static_cast<std::ptrdiff_t>(i));
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

// Ranks scenes by how many of the words they contain as substrings, in any case. For "api" and
// "deploy", "Deploy the API" scores 2 and comes before "API design" with 1. An entry that matches
// no word is left out.
std::vector<L1Entry> L1Store::Search(const std::vector<std::string>& words) const {
  std::vector<std::string> lw;
  for (const auto& w : words) lw.push_back(lowered(w));
  std::vector<std::pair<size_t, size_t>> hits;  // count, index
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t n = 0;
    for (const auto& w : lw) {
      if (lower_scenes_[i].find(w) != std::string::npos) ++n;
    }
    if (n > 0) hits.emplace_back(n, i);
  }
  // The stable sort keeps index order among entries with equal counts.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<L1Entry> out;
  for (size_t i = 0; i < hits.size() && i < 5; ++i) out.push_back(entries_[hits[i].second]);
  return out;
}

std::string L1Store::Render() const {
  std::string out;
  for (const auto& e : entries_) out += RenderL1Line(e) + "\n";
  return out;
}

Status L1Store::Save(const Context& ctx) const {
  // Checked before the write, so a cancelled save leaves the file untouched.
  TRY(ctx.Check());
  return AtomicWrite(path_, Render());
}

Status L1Store::Load(const Context& ctx) {
  TRY(ctx.Check());
  auto data = readIfExists(path_);
  if (!data) return FailWrap("failed to read L1 index", data.error());
  if (!*data) {
    entries_.clear();
    lower_scenes_.clear();
    return Ok();
  }
  // The lines are views into data, which therefore has to stay alive through the loop; the parsed
  // entries own their strings.
  auto lines = splitLines(**data);
  if (!lines) return FailWrap("failed to scan L1 index", lines.error());
  std::vector<L1Entry> read;
  for (auto l : *lines) {
    // Lines that do not parse are dropped, so the next Save writes the file without them.
    if (auto e = ParseL1Line(l)) read.push_back(std::move(*e));
  }
  // Replaced after the whole text has been scanned: a failed load keeps the former entries. The
  // lower-cased scenes are then rebuilt to match.
  entries_ = std::move(read);
  lower_scenes_.clear();
  for (const auto& e : entries_) lower_scenes_.push_back(lowered(e.Scene));
  return Ok();
}

// ---- L2 ----

std::string FactSafeSummary(std::string_view summary) {
  // "** : " reads the same to a person and is no separator to the reader.
  return text::ReplaceAll(OneLine(summary), "**: ", "** : ");
}

// Unlike a summary, a detail may hold "**: ", because the reader splits at the first separator.
// Leading spaces also survive, since they stand in the middle of the line.
std::string FactSafeDetail(std::string_view detail) {
  // The reader trims the line, so trailing spaces would not come back.
  std::string d = OneLine(detail);
  while (!d.empty() && std::isspace(static_cast<unsigned char>(d.back()))) d.pop_back();
  return d;
}

L2Store::Stored L2Store::make(MemoryEntry e) {
  Stored s{std::move(e), {}, {}};
  // Reads from s.entry, since e has been moved from by now.
  s.lower_summary = lowered(s.entry.Summary);
  s.lower_detail = lowered(s.entry.Detail);
  return s;
}

Status L2Store::Upsert(const std::string& section, MemoryEntry entry) {
  entry.layer = kL2;
  // Normalised before the comparison, because stored summaries are normalised too: a second
  // "multi\nline" must find the stored "multi line".
  entry.Summary = FactSafeSummary(entry.Summary);
  entry.Detail = FactSafeDetail(entry.Detail);
  auto it = sections_.find(section);
  if (it != sections_.end()) {
    for (auto& s : it->second) {
      if (s.entry.Summary == entry.Summary) {
        // The new entry takes over the position but brings its own ID, type and time, and make
        // refreshes the lower-cased copies.
        s = make(std::move(entry));
        return Ok();
      }
    }
  }
  // Comes after the search for a match, so a full store still accepts replacements. The cap counts
  // entries across all sections.
  if (capacity_ > 0 && Total() >= static_cast<size_t>(capacity_)) {
    return vantrel::Fail(fmt::format("max entries ({}) reached", capacity_));
  }
  // Creates the section if needed, and does so after the capacity check, so a refused entry leaves
  // no empty section behind.
  sections_[section].push_back(make(std::move(entry)));
  return Ok();
}

// The pointers lead into the store, so use them before the next Upsert, Remove or Load. An empty
// query matches every entry.
std::vector<const MemoryEntry*> L2Store::Search(std::string_view query) const {
  std::string q = lowered(query);
  std::vector<const MemoryEntry*> out;
  for (const auto& [name, list] : sections_) {
    for (const auto& s : list) {
      if (s.lower_summary.find(q) != std::string::npos ||
          s.lower_detail.find(q) != std::string::npos) {
        out.push_back(&s.entry);
      }
    }
  }
  return out;
}

// The query decides whether an entry is a hit, and the words just add to its count. With query
// "api" and words "api" and "deploy", an entry "Deploy" with detail "the API" counts 2. The query
// is lowered here, the words must be lower-case already.
std::vector<L2Store::Hit> L2Store::SearchCounting(
    std::string_view query, const std::vector<std::string>& lower_words) const {
  std::string q = lowered(query);
  std::vector<Hit> out;
  for (const auto& [name, list] : sections_) {
    for (const auto& s : list) {
      if (s.lower_summary.find(q) == std::string::npos &&
          s.lower_detail.find(q) == std::string::npos) {
        continue;
      }
      // Words hold no white space, so none can span the summary and the detail.
      size_t found = 0;
      for (const auto& w : lower_words) {
        if (s.lower_summary.find(w) != std::string::npos ||
            s.lower_detail.find(w) != std::string::npos)
          ++found;
      }
      out.push_back({&s.entry, found});
    }
  }
  return out;
}

Status L2Store::Remove(const std::string& section, const std::string& id) {
  auto it = sections_.find(section);
  if (it == sections_.end())
    return vantrel::Fail(fmt::format("section {} not found", text::Quote(section)));
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->entry.ID == id) {
      // The caller's id may refer to the string inside this very entry, so it must not be read
      // after the erase.
      list.erase(e);
      // An empty section goes too, so that HasSection turns false. This ends the life of list,
      // hence the return right after.
      if (list.empty()) sections_.erase(it);
      return Ok();
    }
  }
  return vantrel::Fail(fmt::format("entry with ID {} not found in section {}", text::Quote(id),
                                   text::Quote(section)));
}

std::vector<const MemoryEntry*> L2Store::Query(const std::string& section) const {
  std::vector<const MemoryEntry*> out;
  auto it = sections_.find(section);
  if (it == sections_.end()) return out;
  for (const auto& s : it->second) out.push_back(&s.entry);
  return out;
}

size_t L2Store::SectionSize(const std::string& section) const {
  auto it = sections_.find(section);
  return it == sections_.end() ? 0 : it->second.size();
}

size_t L2Store::Total() const {
  size_t n = 0;
  for (const auto& [name, list] : sections_) n += list.size();
  return n;
}

std::string L2Store::Render() const {
  std::string out;
  // This pass sizes the buffer to save reallocations. The sum is a hint, and the string grows if
  // it falls short.
  size_t bytes = 0;
  for (const auto& [name, list] : sections_) {
    for (const auto& s : list) bytes += s.entry.Summary.size() + s.entry.Detail.size() + 8;
  }
  out.reserve(bytes + 16 * sections_.size());
  // The map iterates in name order, so the file's section order does not depend on the order of
  // insertion.
  for (const auto& [name, list] : sections_) {
    if (list.empty()) continue;
    out += "## " + name + "\n\n";
    // Upsert made the texts safe, and what Load reads is safe by its rules.
    for (const auto& s : list) {
      out += "- **";
      out += s.entry.Summary;
      out += "**: ";
      out += s.entry.Detail;
      out += '\n';
    }
    out += "\n";
  }
  return out;
}

Status L2Store::Save(const Context&) const { return AtomicWrite(path_, Render()); }

Status L2Store::Load(const Context&) {
  auto data = readIfExists(path_);
  if (!data) return FailWrap(fmt::format("failed to open {}", path_), data.error());
  // From here on the old entries are gone. An over-long line further down fails the load but keeps
  // what was read before it, unlike the index, which is swapped in at the end.
  sections_.clear();
  if (!*data) return Ok();
  std::string_view all = **data;
  std::string section;
  // The file holds no times, so the entries of one load share this one.
  Time now = Time::Now();
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    size_t end = nl == std::string_view::npos ? all.size() : nl;
    std::string_view raw = all.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (raw.size() > kMaxLine) {
      return vantrel::Fail(
          Error::Wrap(fmt::format("failed to read {}", path_), Error("line longer than 64 KiB")));
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Tested on the untrimmed line: an indented "## " is no heading, and "### x" does not match
    // either, so the section goes on.
    if (raw.starts_with("## ")) {
      section = trimmed(raw.substr(3));
      continue;
    }
    // Skips lines before the first heading, and those under a heading with a blank name.
    if (section.empty()) continue;
    std::string_view line = text::TrimSpace(raw);
    if (!line.starts_with("- **")) continue;
    line.remove_prefix(4);
    std::string summary, detail;
    // The first separator splits the line: "a**: b: c" gives the summary "a" and the detail "b:
    // c".
    if (auto sep = line.find("**: "); sep != std::string_view::npos) {
      summary = std::string(line.substr(0, sep));
      detail = std::string(line.substr(sep + 4));
    } else if (line.ends_with("**:")) {
      // An empty detail: the separator's space went with the line's trim.
      summary = std::string(line.substr(0, line.size() - 3));
    } else {
      continue;
    }
    auto& list = sections_[section];
    MemoryEntry e;
    // Numbered by position in the section, such as "l2_facts_0" for the first. The IDs are given
    // anew on each load, so after a removal and a reload the same ID can name another entry.
    e.ID = fmt::format("l2_{}_{}", section, list.size());
    // The type is not written to the file and comes from the section name; "general" gives an
    // empty one.
    e.Type = TypeOfSection(section);
    e.Summary = std::move(summary);
    e.Detail = std::move(detail);
    e.layer = kL2;
    e.CreatedAt = now;
    list.push_back(make(std::move(e)));
  }
  return Ok();
}

}  // namespace vantrel::memory

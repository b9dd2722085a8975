// The copy of a wiki's pages into a Lark wiki space, one page after the
// other through lark-cli.
#include <sys/stat.h>
#include <utf8proc.h>

#include <filesystem>
#include <map>

#include "common/fs.h"
#include "common/text.h"
#include "common/time.h"
#include "log/log.h"
#include "template/lark.h"
#include "template/yaml_io.h"
#include "wiki/engine.h"
#include "wiki/walk.h"

namespace vantrel::wiki {

namespace stdfs = std::filesystem;

namespace {

const tmpl::LarkOptions kWikiMode{tmpl::LarkMode::kWiki};

// Gives front matter values as text. A string comes back without the quotes that dump() would add,
// null becomes "<nil>", and the rest takes its JSON form, so the number 3 gives "3".
std::string plainText(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// The first character in upper case where it has an upper-case form.
std::string upperFirst(const std::string& s) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Zero means empty input and a negative value means bytes that are not valid UTF-8; both come
  // back unchanged.
  if (n <= 0) return s;
  utf8proc_uint8_t buf[4];
  // A character with no upper-case form maps to itself, so 笔记 stays as it is. The new form may
  // take a different number of bytes, which is why the tail below is cut at n, the length read,
  // and not at m, the length written.
  auto m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(m)) +
         s.substr(static_cast<size_t>(n));
}

// The two tokens of one new node. node is what child pages name as their parent and what the
// stored map keeps; obj is the document that receives the text. createWikiNode guarantees only
// that node is not empty.
struct NodeTokens {
  std::string node;
  std::string obj;
};

// Makes one node through lark-cli and picks its tokens out of the reply. The same call serves
// folders and pages: a folder node is simply one that gets no text afterwards.
Result<NodeTokens> createWikiNode(const Context& ctx, const std::string& bin,
                                  const std::string& space, const std::string& parent,
                                  const std::string& title) {
  std::vector<std::string> args{"wiki",    "+node-create", "--space-id", space,
                                "--title", title,          "--as",       "user"};
  // An empty parent stands for the top of the space, so the flag is left off rather than sent with
  // an empty value.
  if (!parent.empty()) {
    args.push_back("--parent-node-token");
    args.push_back(parent);
  }
  NodeTokens t;
  // The decoder accepts any shape and leaves absent or non-string tokens empty. What counts as a
  // failure is decided after the call: an empty node token below, an empty obj token in
  // moveDocToWiki, as folders do not need one.
  tmpl::LarkRecord decode = [&t](const json& data) -> Status {
    if (data.is_object()) {
      auto n = data.find("node_token");
      if (n != data.end() && n->is_string()) t.node = n->get<std::string>();
      auto o = data.find("obj_token");
      if (o != data.end() && o->is_string()) t.obj = o->get<std::string>();
    }
    return Ok();
  };
  if (auto st = tmpl::larkExec(ctx, bin, decode, args, kWikiMode); !st) {
    return FailWrap(fmt::format("create wiki node {}", text::Quote(title)), st.error());
  }
  if (t.node.empty()) {
    return Fail(
        fmt::format("create wiki node {}: response missing node_token", text::Quote(title)));
  }
  return t;
}

// Appends the text to the document of a node just created. The whole content travels as one
// command line argument, which is why copyPages checks its size first.
Status updateLarkDoc(const Context& ctx, const std::string& bin, const std::string& doc,
                     const std::string& title, const std::string& content) {
  std::vector<std::string> args{"docs",      "+update", "--api-version", "v2",    "--doc", doc,
                                "--command", "append",  "--content",     content, "--as",  "user"};
  if (auto st = tmpl::larkExec(ctx, bin, std::monostate{}, args, kWikiMode); !st) {
    return FailWrap(fmt::format("update doc {} ({})", text::Quote(title), doc), st.error());
  }
  return Ok();
}

// Copies one page in two steps, node first and text second, because the document token exists only
// once the node does. Nothing here removes the node if the second step fails, so the error names
// its token.
Result<std::string> moveDocToWiki(const Context& ctx, const std::string& bin,
                                  const std::string& space, const std::string& parent,
                                  const std::string& title, const std::string& content) {
  ASSIGN_OR_RETURN(NodeTokens t, createWikiNode(ctx, bin, space, parent, title));
  if (t.obj.empty()) {
    return Fail(fmt::format("move doc to wiki {}: node created but obj_token is empty",
                            text::Quote(title)));
  }
  if (auto st = updateLarkDoc(ctx, bin, t.obj, title, content); !st) {
    // The message already holds the inner text, and the inner error goes along as the cause.
    return Fail(Error::WrapAs(fmt::format("move doc to wiki {}: created node {} but failed to "
                                          "write content: {}",
                                          text::Quote(title), t.node, st.error().Message()),
                              st.error()));
  }
  return t.node;
}

// Folder nodes of one run, by their path below the pages folder, so that
// 2024/01 and 2025/01 get nodes under their own parents.
using FolderCache = std::map<std::string, std::string>;

// Walks down the folders of a page and creates each level not yet in the cache, under the node of
// the level above. For pages/2024/01/x.md the keys are "2024" and then "2024/01", and the node of
// the latter is returned. A page directly in pages/ has no level to walk and gets the empty
// parent, the top of the space.
Result<std::string> resolveParentNode(const Context& ctx, const std::string& bin,
                                      const std::string& space, const std::string& page_path,
                                      FolderCache& cache) {
  std::vector<std::string> parts;
  for (const auto& p : stdfs::path(page_path).parent_path()) parts.push_back(p.string());
  // parts[0] is "pages".
  std::string parent, key;
  for (size_t i = 1; i < parts.size(); ++i) {
    key = key.empty() ? parts[i] : key + "/" + parts[i];
    if (auto it = cache.find(key); it != cache.end()) {
      parent = it->second;
      continue;
    }
    auto node = createWikiNode(ctx, bin, space, parent, parts[i]);
    if (!node) {
      return FailWrap(fmt::format("create parent node {}", text::Quote(parts[i])), node.error());
    }
    // Stored level by level, so if a deeper folder fails, later pages of the run reuse the levels
    // already made.
    cache[key] = node->node;
    parent = node->node;
  }
  return parent;
}

}  // namespace

// Splits a page into its node title and the text to upload. Closed front matter is cut off, and
// its tags, created and sources become one line above the body. The title comes from the front
// matter or else from the file name.
std::pair<std::string, std::string> formatDocContent(const std::string& page_path,
                                                     std::string_view content) {
  std::string_view body = content;
  std::string_view front;
  bool has_front = false;
  // Only an exact "---\n" opens front matter, so a page with CRLF line ends is uploaded whole.
  if (content.substr(0, 4) == "---\n") {
    auto rest = content.substr(4);
    // The closing line must have a newline on both sides; without one the page counts as having no
    // front matter and keeps every line.
    auto end = rest.find("\n---\n");
    if (end != std::string_view::npos) {
      front = rest.substr(0, end);
      // 5 is the length of "\n---\n".
      body = rest.substr(end + 5);
      has_front = true;
    }
  }
  std::string title;
  std::vector<std::string> items;
  if (has_front) {
    auto node = tmpl::yamlio::Load(front);
    // Front matter that does not parse or is not a map gives no title and no items, yet it stays
    // cut from the body.
    if (node && node->IsMap()) {
      ojson m = tmpl::yamlio::ToJSON(*node);
      auto get = [&m](const char* k) -> const ojson* {
        auto it = m.find(k);
        return it == m.end() ? nullptr : &*it;
      };
      // A title that is not a string, such as 42, is passed over and the file name is used.
      if (auto t = get("title"); t && t->is_string() && !t->get<std::string>().empty()) {
        title = t->get<std::string>();
      }
      // A non-empty list gives "#ai, #llm" and a plain string gives one tag, even an empty one,
      // which leaves a bare "#". Other types, like the number 7, add nothing.
      if (auto t = get("tags")) {
        if (t->is_array() && !t->empty()) {
          std::vector<std::string> tags;
          for (const auto& e : *t) tags.push_back("#" + plainText(e));
          items.push_back("🏷️ 标签: " + text::Join(tags, ", "));
        } else if (t->is_string()) {
          items.push_back("🏷️ 标签: #" + t->get<std::string>());
        }
      }
      if (auto t = get("created"); t && t->is_string() && !t->get<std::string>().empty()) {
        items.push_back("📅 创建: " + t->get<std::string>());
      }
      if (auto t = get("sources")) {
        if (t->is_array() && !t->empty()) {
          std::vector<std::string> src;
          for (const auto& e : *t) src.push_back(plainText(e));
          items.push_back("🔗 来源: " + text::Join(src, ", "));
        } else if (t->is_string()) {
          items.push_back("🔗 来源: " + t->get<std::string>());
        }
      }
    }
  }
  // Title from the file name: my-first-note.md gives "My first note". The suffix test is
  // case-sensitive, so note.MD becomes "Note.MD". Replacing byte by byte cannot damage other
  // characters, since '-' does not occur inside a multi-byte UTF-8 sequence.
  if (title.empty()) {
    std::string base = stdfs::path(page_path).filename().string();
    if (text::EndsWith(base, ".md")) base.resize(base.size() - 3);
    for (auto& c : base) {
      if (c == '-') c = ' ';
    }
    title = upperFirst(base);
  }
  // Without items the title is not written into the text; it still reaches the node through the
  // first half of the pair.
  if (items.empty()) return {title, std::string(body)};
  std::string out = "📝 " + title + " | " + text::Join(items, " | ") + "\n\n";
  out.append(body);
  return {title, out};
}

// Lists pages in the "pages/..." form that also keys LarkNodeMap. A folder that does not exist
// gives an empty list, while other walk errors are passed on.
Result<std::vector<std::string>> collectMarkdownFiles(const std::string& pages_dir) {
  std::vector<PageFile> found;
  auto st = walkPages(pages_dir, found);
  if (!st && !st.error().Is(kNotFound)) return Fail(st.error());
  std::vector<std::string> out;
  for (auto& p : found) out.push_back("pages/" + p.rel);
  return out;
}

// An empty error list is written as null, not as [].
ojson ToJSON(const LarkSyncResult& r) {
  return ojson{{"total", r.Total},
               {"completed", r.Completed},
               {"skipped", r.Skipped},
               {"failed", r.Failed},
               {"duration_ms", r.DurationMs},
               {"errors", r.Errors.empty() ? ojson(nullptr) : ojson(r.Errors)}};
}

ojson ToJSON(const LarkSyncStatus& s) {
  return ojson{{"lark_space_id", s.LarkSpaceID},
               {"last_sync_time", s.LastSyncTime},
               {"sync_in_progress", s.SyncInProgress},
               {"synced_count", s.SyncedCount}};
}

// What a run has copied, kept apart from the loaded configuration so that it
// can be merged into the stored one however the run ends.
struct Engine::Run {
  // Page path to new node token, for pages whose node and text both went through.
  std::map<std::string, std::string> nodes;
  LarkSyncResult result;
};

Result<LarkSyncResult> Engine::fullSync(const Context& ctx, const WikiConfig& config,
                                        const std::string& bin, Run& run) {
  return copyPages(ctx, config, bin, false, run);
}

Result<LarkSyncResult> Engine::incrementalSync(const Context& ctx, const WikiConfig& config,
                                               const std::string& bin, Run& run) {
  return copyPages(ctx, config, bin, true, run);
}

// Copies the pages in walk order. A failure of one page is counted and the loop goes on;
// cancellation, an authorization error or a failed walk ends the run. Counts and nodes go into run
// as they arise, so the caller still has them after an error return.
Result<LarkSyncResult> Engine::copyPages(const Context& ctx, const WikiConfig& config,
                                         const std::string& bin, bool incremental, Run& run) {
  // Stays empty in a full run and when the stored time does not parse; then no page is skipped.
  std::optional<Time> last;
  if (incremental) {
    auto t = Time::ParseRFC3339(config.LastSyncTime);
    if (t) last = *t;
  }
  stdfs::path root = RootOf(config.VaultPath, config.SubDir);
  std::vector<PageFile> pages;
  if (auto st = walkPages(root / "pages", pages); !st && !st.error().Is(kNotFound)) {
    return FailWrap("collect markdown files", st.error());
  }
  LarkSyncResult& r = run.result;
  r.Total = static_cast<int64_t>(pages.size());
  FolderCache cache;
  auto failPage = [&r](std::string text) {
    ++r.Failed;
    r.Errors.push_back(std::move(text));
  };
  for (size_t i = 0; i < pages.size(); ++i) {
    // Pauses for half a second before the 6th, 11th, 16th page and so on, counting skipped and
    // failed pages too. A false return means the wait was cut short.
    if (i > 0 && i % 5 == 0 && !opts_.sleep(ctx, std::chrono::milliseconds(500))) {
      return Fail(ctx.Err().value_or(CanceledError()));
    }
    if (auto err = ctx.Err()) return Fail(*err);
    const std::string page_path = "pages/" + pages[i].rel;
    const auto& file = pages[i].path;
    // Nothing outside the wiki folder leaves the machine through a link.
    if (pages[i].link && !resolvesInside(file, root)) {
      failPage(fmt::format("read {}: link leads outside the wiki folder", page_path));
      continue;
    }
    if (last) {
      struct stat st {};
      // stat follows links, so a linked page is judged by the time of its target.
      if (::stat(file.c_str(), &st) != 0) {
        failPage(fmt::format("stat {}: {}", page_path, std::strerror(errno)));
        continue;
      }
      Time mtime = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
      // Skipping needs both a known node and a file no newer than the last run. A page without a
      // node is copied however old its file is.
      if (config.LarkNodeMap.count(page_path) && !(mtime > *last)) {
        ++r.Skipped;
        continue;
      }
    }
    auto bytes = fs::ReadFile(file);
    if (!bytes) {
      failPage(fmt::format("read {}: {}", page_path, bytes.error().Message()));
      continue;
    }
    auto [title, content] = formatDocContent(page_path, *bytes);
    // Measures the formatted text, as that is what becomes the argument. Doing so before the
    // parent is resolved means an oversized page leaves no folder nodes behind.
    if (content.size() > kMaxLarkArgBytes) {
      failPage(fmt::format("sync {}: page too large for one lark-cli argument: {} bytes", page_path,
                           content.size()));
      continue;
    }
    auto parent = resolveParentNode(ctx, bin, config.LarkSpaceID, page_path, cache);
    if (!parent) {
      failPage(fmt::format("resolve parent for {}: {}", page_path, parent.error().Message()));
      // Counted as a failed page first, then returned as the error of the run, so the remaining
      // pages are not tried.
      if (parent.error().Is(tmpl::ErrLarkAuth)) {
        return FailWrap(fmt::format("resolve parent for {}", page_path), parent.error());
      }
      continue;
    }
    auto node = moveDocToWiki(ctx, bin, config.LarkSpaceID, *parent, title, content);
    if (!node) {
      failPage(fmt::format("sync {}: {}", page_path, node.error().Message()));
      if (node.error().Is(tmpl::ErrLarkAuth)) {
        return FailWrap(fmt::format("sync {}", page_path), node.error());
      }
      continue;
    }
    run.nodes[page_path] = *node;
    ++r.Completed;
  }
  return r;
}

// Runs one sync from the checks to saving its outcome. The lock is not per wiki: while one run
// goes on, a call for another wiki is refused too, at once and without waiting. partial is filled
// only when a run began and then failed, not when a check turns the call away.
Result<LarkSyncResult> Engine::SyncToLark(const Context& ctx, const std::string& name,
                                          LarkSyncResult* partial) {
  std::unique_lock lock(larkSyncMu, std::try_to_lock);
  if (!lock.owns_lock()) {
    return Fail(fmt::format("sync already in progress for wiki {}", text::Quote(name)));
  }
  auto config = Configs->Load(ctx, name);
  if (!config) return FailWrap("load config", config.error());
  if (config->LarkSpaceID.empty()) {
    return Fail(fmt::format(
        "lark space ID not configured for wiki {}, please bind a feishu wiki space first",
        text::Quote(name)));
  }
  auto bin = opts_.find_lark ? opts_.find_lark() : tmpl::findLarkBin();
  if (!bin) return FailWrap("lark-cli not found", bin.error());
  if (auto st = CheckLocation(config->VaultPath, config->SubDir); !st) {
    return FailWrap("invalid wiki location", st.error());
  }

  {
    // Set only after all checks have passed, so a refused call never shows as a sync in progress.
    std::lock_guard g(in_progress_mu_);
    in_progress_.insert(name);
  }
  // Clears the mark on every way out. As it is declared after lock it is destroyed before it, so
  // the mark is gone before another run can start and set its own.
  struct Lower {
    Engine* e;
    const std::string& name;
    ~Lower() {
      std::lock_guard g(e->in_progress_mu_);
      e->in_progress_.erase(name);
    }
  } lower{this, name};

  auto start = std::chrono::steady_clock::now();
  Run run;
  auto got = config->LarkNodeMap.empty() ? fullSync(ctx, *config, *bin, run)
                                         : incrementalSync(ctx, *config, *bin, run);
  // Written after got was returned, so got holds a copy without the duration. That is why
  // run.result and not *got is handed out below.
  run.result.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();

  // The nodes made are kept however the run ends (the time of a run only
  // when it ended well), merged into what is stored now, so an edit saved
  // during the run survives.
  std::string sync_time = got ? NowText() : std::string();
  // A run that ended well is saved even if it copied nothing, for its time; a failed one only if
  // it made nodes.
  if (got || !run.nodes.empty()) {
    auto st = Configs->Modify(ctx, name, [&](WikiConfig& stored) -> Status {
      // Replaces the entries of the pages just copied and leaves the others alone.
      for (const auto& [page, node] : run.nodes) stored.LarkNodeMap[page] = node;
      if (!sync_time.empty()) stored.LastSyncTime = sync_time;
      return Ok();
    });
    // A failed save is only logged; the caller still gets the outcome of the copying.
    if (!st) log::Printf("[lark-sync] warning: failed to save config after sync: {}", st.error());
  }
  if (!got) {
    if (partial) *partial = run.result;
    return Fail(got.error());
  }
  return run.result;
}

// Joins stored and live state. SyncedCount is the size of the node map, so it covers all runs and
// not just the last, while SyncInProgress comes from the names held in memory.
Result<LarkSyncStatus> Engine::GetLarkSyncStatus(const Context& ctx, const std::string& name) {
  auto config = Configs->Load(ctx, name);
  if (!config) return FailWrap("load config", config.error());
  LarkSyncStatus s;
  s.LarkSpaceID = config->LarkSpaceID;
  s.LastSyncTime = config->LastSyncTime;
  s.SyncedCount = static_cast<int64_t>(config->LarkNodeMap.size());
  std::lock_guard g(in_progress_mu_);
  s.SyncInProgress = in_progress_.count(name) > 0;
  return s;
}

}  // namespace vantrel::wiki

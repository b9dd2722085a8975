#include "tui/result_format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/term/term.h"

namespace vantrel::tui {
namespace {

namespace term = platform::term;

std::string truncateString(std::string_view s, size_t n) { return text::TruncateRunes(s, n); }

// Splits on '\n' and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one empty
// piece, so the list is not empty. The pieces are views into s, which must outlive them.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// At most max pieces in the gutter, then the count of the rest.
void appendGutter(std::string& out, std::string_view s, size_t max) {
  auto ps = pieces(s);
  for (size_t i = 0; i < ps.size(); ++i) {
    // Tested before the blank check below, so blank lines use up places in max although they are
    // not printed. With 35 pieces and max 30 the loop stops at i == 30 and reports 5 more.
    if (i == max) {
      out += fmt::format("  │ ... 还有 {} 行\n", ps.size() - max);
      break;
    }
    if (!ps[i].empty()) out += fmt::format("  │ {}\n", truncateString(ps[i], 200));
  }
}

// Every text of a parsed result with its control characters replaced, so no
// value can steer the terminal once it is laid out.
void sanitize(json& j) {
  // Must run before layout: the formatters add their own colour escapes, which a later pass would
  // replace too. Line splitting also comes after it, so the gutter relies on ReplaceControl
  // keeping '\n'. Object keys are left as parsed.
  if (j.is_string()) {
    j = term::ReplaceControl(j.get_ref<const std::string&>());
  } else if (j.is_array() || j.is_object()) {
    for (auto& v : j) sanitize(v);
  }
}

// Yields nullopt for text that is not JSON. The formatters get their tree from here, which is why
// they can print its strings without cleaning them again.
std::optional<json> parseResult(std::string_view result) {
  auto parsed = ParseJSON(result);
  if (!parsed) return std::nullopt;
  sanitize(*parsed);
  return std::move(*parsed);
}

// Reads the keys of a record as a typed decode would: absent or null keys are
// empty, zero or false; a key of another type spoils the whole record.
class Record {
 public:
  // Keeps a reference to j, not a copy, so the parsed tree must outlive the Record. Anything but
  // an object, null included, is spoiled from the start.
  explicit Record(const json& j) : j_(j) {
    if (!j.is_object()) bad_ = true;
  }
  // Once set, the flag stays set. It is only conclusive after the last key has been read, so
  // formatters read first, test this, and only then return text.
  bool bad() const { return bad_; }

  std::string str(const char* key) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return spoil<std::string>();
    return v->get<std::string>();
  }
  int64_t num(const char* key) {
    const json* v = find(key);
    if (!v) return 0;
    // Integers only: 3 is accepted, while 3.0 is stored as a floating-point number and spoils the
    // record.
    if (!v->is_number_integer() && !v->is_number_unsigned()) return spoil<int64_t>();
    return v->get<int64_t>();
  }
  bool flag(const char* key) {
    const json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) return spoil<bool>();
    return v->get<bool>();
  }
  // The elements of an array of records; any other element spoils it.
  std::vector<Record> records(const char* key) {
    std::vector<Record> out;
    for (const auto& e : array(key)) {
      // The new Record refers to the element inside the parsed tree, so it stays valid after this
      // call. A spoiled element is still added, but this record is then spoiled as well.
      out.emplace_back(e);
      if (out.back().bad()) bad_ = true;
    }
    return out;
  }
  std::vector<std::string> strings(const char* key) {
    std::vector<std::string> out;
    for (const auto& e : array(key)) {
      // One element that is not a text drops those already collected, and the caller gets an empty
      // list.
      if (!e.is_string()) return spoil<std::vector<std::string>>();
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Counts elements without looking at their types. An absent or null key counts as 0; a value
  // that is not an array also gives 0 but spoils the record.
  size_t size(const char* key) { return array(key).size(); }
  std::optional<Record> object(const char* key) {
    const json* v = find(key);
    // Absent and null give nullopt without spoiling anything, so a caller can tell a missing
    // object from one of the wrong type, which does spoil this record.
    if (!v) return std::nullopt;
    Record r(*v);
    if (r.bad()) bad_ = true;
    return r;
  }
  // After reading, folds a spoiled nested record into this one.
  void absorb(const Record& r) {
    // records() and object() can only check that a nested value is an object. A bad key inside it
    // shows up later, when it is read, and marks only the nested Record. Call this after the
    // nested reads, or that error is lost.
    if (r.bad()) bad_ = true;
  }

 private:
  const json* find(const char* key) const {
    // After the first wrong type no further key is looked up, so later reads return their
    // defaults. Treating null as absent is also decided here, for the typed readers together.
    if (bad_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& array(const char* key) {
    // Static because the function returns a reference, which must still be valid when there is no
    // array in the tree to refer to.
    static const json empty = json::array();
    const json* v = find(key);
    if (!v) return empty;
    if (!v->is_array()) {
      bad_ = true;
      return empty;
    }
    return *v;
  }
  // Marks the record and returns the empty value of T in one step, so a reader can end with a
  // single return.
  template <class T>
  T spoil() {
    bad_ = true;
    return T{};
  }

  const json& j_;
  bool bad_ = false;
};

// Keys of a free-form object, used only when their value has the type named.
std::string textAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// The caller passes the type test as a pointer to a json member function. The result points into
// j, and is null both when the key is absent and when its value has another type.
const json* typedAt(const json& j, const char* key, bool (json::*is)() const noexcept) {
  auto it = j.find(key);
  return it != j.end() && ((*it).*is)() ? &*it : nullptr;
}
const json* numberAt(const json& j, const char* key) { return typedAt(j, key, &json::is_number); }
const json* arrayAt(const json& j, const char* key) { return typedAt(j, key, &json::is_array); }
// Takes null or a number, which is what numberAt returns; null counts as 0. Fractions are cut
// toward zero, so 3.9 gives 3 and -3.9 gives -3, and a value that is not finite gives 0.
int64_t wholeNumber(const json* v) {
  if (!v) return 0;
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>();
  double d = v->get<double>();
  if (!std::isfinite(d)) return 0;
  return static_cast<int64_t>(std::trunc(d));
}
// A value in its default text form: a text as it is, other values as JSON.
std::string valueText(const json& v) {
  // Returned directly because dump() would put quotes around a text and escape it.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A non-empty error_message replaces the whole view, whatever the exit code. Otherwise
// {"stdout":"a.txt\nb.txt\n","exit_code":0,"execution_time":"5ms"} gives the green status line, a
// blank line and two gutter rows; the empty piece after the last newline is not printed. An absent
// exit_code reads as 0 and so as success.
std::string formatCommandResult(const json& j) {
  Record r(j);
  std::string out_text = r.str("stdout");
  std::string err_text = r.str("stderr");
  int64_t code = r.num("exit_code");
  std::string elapsed = r.str("execution_time");
  std::string warning = r.str("warning_message");
  std::string error = r.str("error_message");
  if (r.bad()) return {};
  if (!error.empty()) return fmt::format("  \33[31m✗ {}\33[0m\n", error);
  std::string out;
  if (code != 0) {
    out += fmt::format("  \33[31m✗ 执行失败\33[0m (退出码: {}, 耗时: {})\n", code, elapsed);
  } else {
    out += fmt::format("  \33[32m✓ 执行成功\33[0m (退出码: 0, 耗时: {})\n", elapsed);
  }
  if (!warning.empty()) out += fmt::format("  \33[33m⚠ {}\33[0m\n", warning);
  if (!out_text.empty()) {
    out += "\n";
    appendGutter(out, out_text, 30);
  }
  if (!err_text.empty()) {
    out += "\n  \33[31m标准错误:\33[0m\n";
    appendGutter(out, err_text, 20);
  }
  return out;
}

std::string formatSearchResults(const json& j) {
  Record r(j);
  std::string message = r.str("message");
  auto results = r.records("results");
  // Three lists with the same index. The values are collected before any text is built because a
  // bad key in the last item must still reject the whole result.
  std::vector<std::string> titles, urls, summaries;
  for (auto& item : results) {
    titles.push_back(item.str("title"));
    urls.push_back(item.str("url"));
    summaries.push_back(item.str("summary"));
    r.absorb(item);
  }
  if (r.bad() || (message.empty() && results.empty())) return {};
  std::string out;
  if (!message.empty()) out += fmt::format("  \33[32m✓ {}\33[0m\n\n", message);
  size_t n = results.size();
  for (size_t i = 0; i < n; ++i) {
    // With 7 results, items 0 to 4 are printed and the count reads 2.
    if (i == 5) {
      out += fmt::format("  \33[90m... 还有 {} 条结果\33[0m\n", n - 5);
      break;
    }
    out += fmt::format("  \33[1;36m{}. {}\33[0m\n", i + 1, titles[i]);
    if (!urls[i].empty())
      out += fmt::format("     \33[90mURL: {}\33[0m\n", truncateString(urls[i], 80));
    if (!summaries[i].empty()) {
      // Newlines become spaces so that a summary stays on one indented row, and this happens
      // before the cut to 120.
      out +=
          fmt::format("     {}\n", truncateString(text::ReplaceAll(summaries[i], "\n", " "), 120));
    }
    // A blank line goes between printed items but not after the last one. For n = 3 the limit is
    // 2, so items 0 and 1 get one; for n = 7 it is 4, so items 0 to 3 do. n is at least 1 inside
    // the loop, so n - 1 cannot wrap.
    if (i < std::min(n - 1, size_t{4})) out += "\n";
  }
  return out;
}

// Shared by the grep and file tools, whose results carry different keys: each section appears only
// when its key holds something. Unlike the command view, an error does not end the output early;
// it changes the heading and is added as the last row.
std::string formatFileOpResult(const json& j) {
  Record r(j);
  std::string message = r.str("message");
  std::string path = r.str("file_path");
  std::string content = r.str("content");
  auto files = r.strings("files");
  int64_t size = r.num("size");
  std::string error = r.str("error_message");
  if (r.bad()) return {};
  std::string out = error.empty() ? "  \33[32m✓ 操作成功\33[0m\n" : "  \33[31m✗ 操作失败\33[0m\n";
  if (!message.empty()) out += fmt::format("  {}\n", message);
  if (!path.empty()) out += fmt::format("  \33[90m路径: {}\33[0m\n", path);
  // A size of 0 reads the same as an absent key and gets no row.
  if (size > 0) out += fmt::format("  大小: {}\n", FormatFileSize(size));
  if (!files.empty()) {
    out += "\n  \33[1m文件列表:\33[0m\n";
    for (size_t i = 0; i < files.size() && i < 20; ++i) out += fmt::format("  │ {}\n", files[i]);
    if (files.size() > 20) out += fmt::format("  │ ... 还有 {} 个文件\n", files.size() - 20);
  }
  if (!content.empty()) {
    out += "\n  \33[1m内容:\33[0m\n";
    auto ps = pieces(content);
    // Does not use appendGutter because blank lines must be printed here to keep the numbering in
    // step. Numbers start at 1 for the first line of this content: "hello\nworld" becomes rows 1
    // and 2.
    for (size_t i = 0; i < ps.size() && i < 30; ++i)
      out += fmt::format("  {:3d} │ {}\n", i + 1, ps[i]);
    if (ps.size() > 30) out += fmt::format("  ... 还有 {} 行\n", ps.size() - 30);
  }
  if (!error.empty()) out += fmt::format("  \33[31m错误: {}\33[0m\n", error);
  return out;
}

std::string formatFilePatchResult(const json& j) {
  Record r(j);
  std::string message = r.str("message");
  auto results = r.records("results");
  // Holds copies of the values so that the rows can be written after the check for a spoiled
  // record.
  struct Row {
    std::string path, error;
    bool success;
  };
  std::vector<Row> rows;
  for (auto& item : results) {
    rows.push_back({item.str("path"), item.str("error"), item.flag("success")});
    r.absorb(item);
  }
  int64_t failed = r.num("failed");
  std::string error = r.str("error_message");
  if (r.bad()) return {};
  if (!error.empty()) return fmt::format("  \33[31m✗ {}\33[0m\n", error);
  // The heading's colour follows the result's own `failed` count, while each row's mark follows
  // its own `success` flag. An absent flag reads as false and gives a cross.
  std::string out = failed != 0 ? fmt::format("  \33[33m⚠ {}\33[0m\n", message)
                                : fmt::format("  \33[32m✓ {}\33[0m\n", message);
  for (size_t i = 0; i < rows.size() && i < 20; ++i) {
    if (rows[i].success) {
      out += fmt::format("  │ \33[32m✓\33[0m {}\n", rows[i].path);
    } else {
      out += fmt::format("  │ \33[31m✗\33[0m {}: {}\n", rows[i].path, rows[i].error);
    }
  }
  if (rows.size() > 20) out += fmt::format("  │ ... 还有 {} 个文件\n", rows.size() - 20);
  return out;
}

// The SSH tools write their sizes as bytes_read / bytes_written and a listing
// as a `content` text; both are shown beside the keys of the older form.
std::string formatSSHResult(const json& j, std::string_view tool) {
  // Reads key by key, so a value of an unexpected type is passed over and the rest is still shown.
  // Only a result that is not an object gives no text.
  if (!j.is_object()) return {};
  std::string out;
  std::string elapsed = textAt(j, "execution_time");
  if (!elapsed.empty()) out += fmt::format("  执行时间: {}\n", elapsed);
  std::string error = textAt(j, "error_message");
  // The execution time already in `out` is kept in front of the error; the sections for the single
  // tools are skipped.
  if (!error.empty()) return out + fmt::format("  \33[31m✗ {}\33[0m\n", error);
  out += "  \33[32m✓ 操作成功\33[0m\n\n";
  if (tool == "ssh_execute") {
    std::string output = textAt(j, "output");
    if (!output.empty()) {
      out += "  \33[1m输出:\33[0m\n";
      appendGutter(out, output, 30);
    }
  } else if (tool == "ssh_download" || tool == "ssh_upload") {
    auto msg = j.find("message");
    if (msg != j.end() && msg->is_string()) out += fmt::format("  {}\n", msg->get<std::string>());
    // The first key that holds a number wins and the break keeps it to one size row.
    // {"bytes_read":2048} prints 2.0 KB.
    for (const char* key : {"bytes_transferred", "bytes_read", "bytes_written"}) {
      if (const json* n = numberAt(j, key)) {
        out += fmt::format("  传输大小: {}\n", FormatFileSize(wholeNumber(n)));
        break;
      }
    }
  } else if (tool == "ssh_list_dir") {
    const json* files = arrayAt(j, "files");
    // An empty `files` array is treated like a missing one, so the listing can still come from
    // `content`.
    if (files && !files->empty()) {
      out += "  \33[1m文件列表:\33[0m\n";
      for (size_t i = 0; i < files->size() && i < 20; ++i) {
        out += fmt::format("  │ {}\n", valueText((*files)[i]));
      }
      if (files->size() > 20) out += fmt::format("  │ ... 还有 {} 个文件\n", files->size() - 20);
    } else if (std::string content = textAt(j, "content"); !content.empty()) {
      out += "  \33[1m文件列表:\33[0m\n";
      appendGutter(out, content, 30);
    }
  }
  return out;
}

std::string formatDispatchResult(const json& j) {
  Record r(j);
  auto results = r.records("results");
  struct Row {
    int64_t index;
    std::string description, status, error;
    size_t operations;
  };
  std::vector<Row> rows;
  for (auto& item : results) {
    rows.push_back({item.num("task_index"), item.str("description"), item.str("status"),
                    item.str("error"), item.size("operations")});
    r.absorb(item);
  }
  if (r.bad() || rows.empty()) return {};
  size_t ok = 0;
  // Adds 1 for each "success". Any other status counts as failed in the heading: "success",
  // "failed" and "running" give 1 succeeded and 2 failed.
  for (const auto& row : rows) ok += row.status == "success";
  std::string out = fmt::format("  \33[1m分发完成: {} 成功, {} 失败\33[0m\n", ok, rows.size() - ok);
  for (const auto& row : rows) {
    out +=
        fmt::format("  {} [{}] {}", row.status == "success" ? "\33[32m✓\33[0m" : "\33[31m✗\33[0m",
                    row.index, truncateString(row.description, 60));
    if (!row.error.empty()) out += fmt::format(" \33[31m— {}\33[0m", truncateString(row.error, 40));
    if (row.operations > 0) out += fmt::format(" \33[90m({} 项操作)\33[0m", row.operations);
    out += "\n";
  }
  return out;
}

// A status outside the four tested here, an empty one included, gets the waiting label.
std::string scheduleLabel(std::string_view status) {
  if (status == "failed") return "[失败]";
  if (status == "running") return "[运行]";
  if (status == "cancelled") return "[取消]";
  if (status == "completed") return "[完成]";
  return "[等待]";
}

// The tool name selects which keys are read. Each branch tests for a spoiled record before it
// looks at the error text, so a malformed result gives no text even if it carries an error
// message.
std::string formatSchedulerResult(const json& j, std::string_view tool) {
  Record r(j);
  std::string error = r.str("error_message");
  if (tool == "schedule_add") {
    std::string message = r.str("message");
    auto task = r.object("task");
    std::string id, text_, cron, next;
    if (task) {
      id = task->str("id");
      text_ = task->str("task");
      cron = task->str("cron_expr");
      next = task->str("next_run_at");
      r.absorb(*task);
    }
    if (r.bad()) return {};
    if (!error.empty()) return fmt::format("  \33[31m✗ {}\33[0m\n", error);
    // Without a task there is nothing to list, so even a result with a message gives no text.
    if (!task) return {};
    std::string out = fmt::format("  \33[32m✓ {}\33[0m\n", message);
    out += fmt::format("  \33[90mID: {}\33[0m\n", id);
    out += fmt::format("  任务: {}\n", text_);
    if (!cron.empty()) out += fmt::format("  Cron: {}\n", cron);
    out += fmt::format("  下次执行: {}\n", FormatTime(next));
    return out;
  }
  if (tool == "schedule_list") {
    int64_t total = r.num("total_count");
    auto tasks = r.records("tasks");
    // Rows are built while the tasks are still being read and are thrown away if one turns out
    // spoiled. The heading is put in front at the end and shows total_count, which is not compared
    // with the number of tasks. The list has no row limit.
    std::string out;
    for (size_t i = 0; i < tasks.size(); ++i) {
      auto& t = tasks[i];
      std::string status = t.str("status");
      out +=
          fmt::format("\n  {} \33[1m{}. {}\33[0m\n", scheduleLabel(status), i + 1, t.str("task"));
      out += fmt::format("     \33[90mID: {} | 状态: {}\33[0m\n", t.str("id"), status);
      std::string cron = t.str("cron_expr");
      if (!cron.empty()) out += fmt::format("     Cron: {}\n", cron);
      out += fmt::format("     下次执行: {}\n", FormatTime(t.str("next_run_at")));
      r.absorb(t);
    }
    if (r.bad()) return {};
    if (!error.empty()) return fmt::format("  \33[31m✗ {}\33[0m\n", error);
    return fmt::format("  \33[32m✓ 共 {} 个定时任务\33[0m\n", total) + out;
  }
  if (tool == "schedule_cancel" || tool == "schedule_delete") {
    std::string message = r.str("message");
    if (r.bad()) return {};
    if (!error.empty()) return fmt::format("  \33[31m✗ {}\33[0m\n", error);
    return fmt::format("  \33[32m✓ {}\33[0m\n", message);
  }
  return {};
}

struct TodoStatus {
  std::string_view key, colour, icon, label;
};
// formatSingleTodo searches this by key. The views refer to string literals, so they stay valid
// for the whole run.
constexpr TodoStatus kTodoStatuses[] = {
    {"pending", "\33[90m", "○", "待处理"},
    {"in_progress", "\33[36m", "◐", "进行中"},
    {"completed", "\33[32m", "●", "已完成"},
    {"cancelled", "\33[31m", "✕", "已取消"},
};
struct TodoPriority {
  std::string_view key, colour, label;
};
constexpr TodoPriority kTodoPriorities[] = {
    {"low", "\33[90m", "低"},
    {"medium", "\33[33m", "中"},
    {"high", "\33[35m", "高"},
    {"urgent", "\33[31m", "紧急"},
};

std::string formatSingleTodo(const json& todo) {
  std::string status = textAt(todo, "status");
  std::string priority = textAt(todo, "priority");
  // Defaults for a status that is not in the table: grey, an open circle and the raw status as
  // label. `label` may then be a view of `status`, so that string has to live until the text is
  // built.
  std::string_view colour = "\33[90m", icon = "○", label = status;
  for (const auto& s : kTodoStatuses) {
    if (s.key == status) colour = s.colour, icon = s.icon, label = s.label;
  }
  std::string out = fmt::format("  {}{}\33[0m \33[1m{}\33[0m", colour, icon, textAt(todo, "title"));
  if (!priority.empty()) {
    // Same fallback as for the status: an unknown priority is shown by its own text without a
    // colour.
    std::string_view pcolour = "\33[0m", plabel = priority;
    for (const auto& p : kTodoPriorities) {
      if (p.key == priority) pcolour = p.colour, plabel = p.label;
    }
    out += fmt::format(" {}[{}]\33[0m", pcolour, plabel);
  }
  out += "\n";
  out += fmt::format("  │ 状态: {}{}\33[0m\n", colour, label);
  if (auto id = textAt(todo, "id"); !id.empty()) {
    out += fmt::format("  │ \33[90mID: {}\33[0m\n", truncateString(id, 30));
  }
  if (auto d = textAt(todo, "description"); !d.empty()) {
    out += fmt::format("  │ 描述: {}\n", truncateString(d, 120));
  }
  if (auto c = textAt(todo, "created_at"); !c.empty()) {
    out += fmt::format("  │ \33[90m创建时间: {}\33[0m\n", FormatTime(c));
  }
  if (auto c = textAt(todo, "completed_at"); !c.empty()) {
    out += fmt::format("  │ \33[90m完成时间: {}\33[0m\n", FormatTime(c));
  }
  out += "\n";
  return out;
}

// Built once and reused. The dash takes several bytes in UTF-8, so it is appended as a string 40
// times; the fill constructor of std::string repeats a single char only.
const std::string kTodoSeparator = [] {
  std::string s = "  \33[90m";
  for (int i = 0; i < 40; ++i) s += "─";
  return s + "\33[0m\n";
}();

// The first 10 todos with separators between them, then the count of the rest.
void appendTodos(std::string& out, const json& items) {
  size_t shown = std::min(items.size(), size_t{10});
  for (size_t i = 0; i < shown; ++i) {
    // An entry that is not an object is skipped together with its separator, but it still uses one
    // of the 10 places. With 12 objects, ten are printed with nine separators and the count reads
    // 2.
    if (!items[i].is_object()) continue;
    out += formatSingleTodo(items[i]);
    if (i + 1 < shown) out += kTodoSeparator;
  }
  if (items.size() > 10)
    out += fmt::format("  \33[90m... 还有 {} 个待办事项\33[0m\n", items.size() - 10);
}

std::string formatTodoResult(const json& j, std::string_view tool) {
  if (!j.is_object()) return {};
  auto ok = j.find("success");
  std::string error = textAt(j, "error_message");
  // Only a JSON true counts as success; an absent key, the number 1 or the text "true" does not. A
  // non-empty error_message means failure even beside a true value.
  if (ok == j.end() || *ok != true || !error.empty()) {
    return fmt::format("  \33[31m✗ 操作失败: {}\33[0m\n", error);
  }
  std::string out = "  \33[32m✓ 操作成功\33[0m\n";
  if (auto m = textAt(j, "message"); !m.empty()) out += fmt::format("  {}\n", m);
  if (tool == "todo_add" || tool == "todo_update") {
    if (const json* t = typedAt(j, "todo", &json::is_object)) out += "\n" + formatSingleTodo(*t);
  } else if (tool == "todo_list") {
    const json* todos = arrayAt(j, "todos");
    if (todos && !todos->empty()) {
      // The number comes from total_count and is 0 when that key is absent; it is not taken from
      // the length of the list.
      out += fmt::format("\n  \33[1m共 {} 个待办事项:\33[0m\n\n",
                         wholeNumber(numberAt(j, "total_count")));
      appendTodos(out, *todos);
    }
  } else if (tool == "todo_batch_add") {
    if (const json* added = arrayAt(j, "added_todos")) {
      out += fmt::format("\n  \33[1m已添加 {} 个待办事项:\33[0m\n\n",
                         wholeNumber(numberAt(j, "added_count")));
      appendTodos(out, *added);
    }
  } else if (tool == "todo_clear") {
    if (const json* n = numberAt(j, "cleared_count")) {
      out += fmt::format("\n  已清空 {} 个待办事项\n", wholeNumber(n));
    }
  } else if (tool == "todo_batch_delete") {
    if (const json* n = numberAt(j, "deleted_count")) {
      out += fmt::format("\n  已删除 {} 个待办事项\n", wholeNumber(n));
    }
    const json* missing = arrayAt(j, "not_found_ids");
    if (missing && !missing->empty()) {
      out += fmt::format("  \33[33m注意: {} 个 ID 未找到\33[0m\n", missing->size());
      // Up to 5 missing IDs are listed by name; with more, the count above stands alone. An ID
      // that is not a text is counted but not listed.
      if (missing->size() <= 5) {
        for (const auto& id : *missing) {
          if (id.is_string()) out += fmt::format("    - {}\n", id.get<std::string>());
        }
      }
    }
  }
  return out;
}

using Formatter = std::function<std::string(const json&, std::string_view tool)>;
struct Route {
  std::string_view tool;
  Formatter format;
};

// Built on the first call and then shared unchanged. The names are string literals, so the views
// in the table stay valid. A new tool needs an entry here, and a formatter that branches on the
// tool name needs a branch for it too.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    // Wraps a formatter that takes only the JSON so that it fits the two-argument Formatter type;
    // the tool name is dropped.
    auto plain = [](std::string (*f)(const json&)) {
      return [f](const json& j, std::string_view) { return f(j); };
    };
    std::vector<Route> t;
    t.push_back({"search", plain(formatSearchResults)});
    t.push_back({"execute", plain(formatCommandResult)});
    for (auto name : {"grep", "file_list", "file_read", "file_edit", "file_write"}) {
      t.push_back({name, plain(formatFileOpResult)});
    }
    t.push_back({"file_patch", plain(formatFilePatchResult)});
    for (auto name : {"ssh_execute", "ssh_upload", "ssh_download", "ssh_list_dir"}) {
      t.push_back({name, formatSSHResult});
    }
    for (auto name : {"todo_add", "todo_update", "todo_delete", "todo_list", "todo_clear",
                      "todo_batch_add", "todo_batch_delete"}) {
      t.push_back({name, formatTodoResult});
    }
    for (auto name : {"schedule_add", "schedule_list", "schedule_cancel", "schedule_delete"}) {
      t.push_back({name, formatSchedulerResult});
    }
    t.push_back({"dispatch_tasks", plain(formatDispatchResult)});
    return t;
  }();
  return table;
}

}  // namespace

// The tool is matched before the result is parsed, so a large result of a tool without a formatter
// costs no parsing. The empty string covers an unknown tool, text that is not JSON and a shape the
// formatter rejects; the caller cannot tell these apart.
std::string FormatToolResultForPrint(std::string_view tool, std::string_view result) {
  for (const auto& route : routes()) {
    if (route.tool != tool) continue;
    auto j = parseResult(result);
    if (!j) return {};
    return route.format(*j, tool);
  }
  return {};
}

std::string PlainResultText(std::string_view text) {
  std::string out;
  // The cleaned text is a temporary that lives until this call ends, which is long enough for the
  // views appendGutter takes of it.
  appendGutter(out, term::ReplaceControl(text), 30);
  return out;
}

void PrintPlainResult(std::string_view text) {
  std::string out = PlainResultText(text);
  // Written by length, so a '%' in the text is not read as a format and a zero byte does not end
  // it. The flush below hands it on at once instead of leaving it in the stdio buffer.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string FormatFileSize(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int k = 1;
  double unit = 1024;
  // Moves up one unit while the value would reach 1024 of the current one: 1536 stays at K and
  // prints 1.5 KB, 5242880 takes one step and prints 5.0 MB. The limit on k keeps k - 1 within the
  // six unit letters; the largest int64_t prints 8.0 EB. Negative values have already left above
  // as plain bytes.
  while (k < 6 && static_cast<double>(n) >= unit * 1024) {
    unit *= 1024;
    ++k;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / unit, "KMGTPE"[k - 1]);
}

std::string FormatTime(std::string_view text) {
  auto t = Time::ParseRFC3339(text);
  // Text that does not parse as a time is shown as it came instead of being dropped.
  if (!t) return std::string(text);
  return t->Format("%Y-%m-%d %H:%M:%S");
}

}  // namespace vantrel::tui

/*
 * Judges the text of an inline program, without running it, by whether it names something that
 * removes, writes, starts programs or reaches the network, and returns that name. interpreterOf
 * turns a program name into a language, which dangerousCodeName takes together with the code. Each
 * search goes through tableName, which tries the language's name list first and then redirections
 * for awk or open calls for the other languages. If the raw text gives nothing, the search is
 * repeated on folded and unescaped forms. An empty result means only that no pattern matched.
 */
#include "tools/command/inline_code.h"

#include <utf8proc.h>

#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace vantrel::tools::command {
namespace {

bool isIdent(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A needle matches as a whole name: an identifier at its start or end must
// not continue into the code around it. A trailing "*" lets it continue
// ("fs.rm*" is fs.rm, fs.rmSync, fs.rmdir ...).
bool holds(std::string_view code, std::string_view needle) {
  // The needle must keep at least one character once the star is gone, since front() and back()
  // are read below.
  bool prefix = !needle.empty() && needle.back() == '*';
  if (prefix) needle.remove_suffix(1);
  for (size_t p = code.find(needle); p != std::string_view::npos; p = code.find(needle, p + 1)) {
    // The check applies only if the needle itself starts with an identifier character: "exec" is
    // not found in "myexec", but ".unlink" is found in "p.unlink".
    if (isIdent(needle.front()) && p > 0 && isIdent(code[p - 1])) continue;
    size_t end = p + needle.size();
    if (!prefix && isIdent(needle.back()) && end < code.size() && isIdent(code[end])) continue;
    return true;
  }
  return false;
}

// The string literals of text ('...' or "..."), without their quotes.
std::vector<std::string_view> literals(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size(); ++i) {
    char q = text[i];
    if (q != '\'' && q != '"') continue;
    // A backslash skips the character after it, so an escaped quote does not end the literal.
    size_t end = i + 1;
    while (end < text.size() && text[end] != q) end += text[end] == '\\' ? 2 : 1;
    // An unclosed literal ends the scan and is not returned. A trailing backslash can carry end
    // one past the size, hence the >= test.
    if (end >= text.size()) break;
    out.push_back(text.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

// A mode or file argument that opens for writing or runs a program: "w",
// "a+", "x", ">out", "+<f", "|cmd", "cmd|".
bool writingMode(std::string_view lit) {
  if (lit.empty()) return false;
  if (lit[0] == '>' || lit[0] == '|' || text::StartsWith(lit, "+<") || lit.back() == '|') {
    return true;
  }
  // Mode strings are short, so longer literals such as file names are ruled out here. What remains
  // must consist of mode letters alone: "rb" passes that test but does not write, "r+" does.
  if (lit.size() > 4) return false;
  bool writes = false;
  for (char c : lit) {
    if (std::string_view("rwxabtuc+").find(c) == std::string_view::npos) return false;
    if (std::string_view("wxac+").find(c) != std::string_view::npos) writes = true;
  }
  return writes;
}

// An open call ("open", "fopen", "sysopen", "openSync"; any receiver) whose
// statement carries a writing mode.
bool opensForWriting(std::string_view code) {
  // The names are lower case because tableName lower-cases the code first. "fopen" needs its own
  // entry, as the identifier check keeps "open" from matching inside it.
  for (std::string_view name : {"open", "fopen", "sysopen", "opensync"}) {
    for (size_t p = code.find(name); p != std::string_view::npos; p = code.find(name, p + 1)) {
      if (p > 0 && isIdent(code[p - 1])) continue;
      size_t end = p + name.size();
      if (end < code.size() && isIdent(code[end])) continue;
      // The mode is looked for only up to the next semicolon or line end, so a "w" in a later
      // statement does not count. If neither follows, the next 200 characters are taken.
      size_t stop = code.find_first_of(";\n", end);
      std::string_view statement =
          code.substr(end, stop == std::string_view::npos ? 200 : stop - end);
      for (auto lit : literals(statement)) {
        if (writingMode(lit)) return true;
      }
    }
  }
  return false;
}

// awk: output of print/printf redirected to a file or a program, or a
// program's output read with getline.
bool awkRedirects(std::string_view code) {
  if (code.find("|getline") != std::string_view::npos ||
      code.find("| getline") != std::string_view::npos) {
    return true;
  }
  // Both names are needed, because "print" followed by "f" fails the whole-name check.
  for (std::string_view name : {"print", "printf"}) {
    for (size_t p = code.find(name); p != std::string_view::npos; p = code.find(name, p + 1)) {
      if (p > 0 && isIdent(code[p - 1])) continue;
      size_t end = p + name.size();
      if (end < code.size() && isIdent(code[end])) continue;
      // The statement up to its end, outside string literals.
      bool in_string = false;
      for (size_t i = end; i < code.size(); ++i) {
        char c = code[i];
        // Text inside quotes is passed over, so print "a>b" is no redirection while print a > "f"
        // is one.
        if (in_string) {
          if (c == '\\')
            ++i;
          else if (c == '"')
            in_string = false;
          continue;
        }
        if (c == '"') in_string = true;
        if (c == ';' || c == '}' || c == '\n') break;
        if (c == '>' || c == '|') return true;
      }
    }
  }
  return false;
}

// One language and its names. Entries must be lower case, because they are compared with
// lower-cased code, and may end in "*" as holds describes.
struct Table {
  Interpreter lang;
  std::vector<std::string_view> names;
};

// Removal, renaming, writing, other programs and the network; and the means
// of reaching them by a computed name.
const Table kTables[] = {
    {Interpreter::Python,
     {"os.remove",
      "os.unlink",
      "os.rmdir",
      "os.removedirs",
      "shutil.rmtree",
      "shutil.move",
      "shutil.copy*",
      "shutil.chown",
      "os.rename",
      "os.renames",
      "os.replace",
      "subprocess",
      "os.system",
      "os.popen",
      "os.exec*",
      "os.spawn*",
      "os.posix_spawn*",
      "os.fork",
      "os.kill*",
      "os.chmod",
      "os.chown",
      "os.truncate",
      "os.symlink",
      "os.link",
      "os.open",
      "socket*",
      "urllib*",
      "http.client",
      "requests",
      "ctypes",
      "pty",
      "pickle.load*",
      "marshal.load*",
      "_pickle",
      "from pickle import",
      "from marshal import",
      ".unlink",
      ".rmdir",
      ".write_text",
      ".write_bytes",
      ".rename",
      ".symlink_to",
      ".chmod",
      ".touch",
      "from os import",
      "from shutil import",
      "import os as",
      "__import__",
      "importlib",
      "exec",
      "eval"}},
    {Interpreter::Perl,
     {"unlink",     "rename", "rmdir",       "system",      "exec",  "`",       "qx",
      "syscall",    "fork",   "kill",        "chmod",       "chown", "symlink", "link",
      "truncate",   "utime",  "socket",      "io::socket*", "lwp*",  "http::*", "net::*",
      "file::path", "rmtree", "remove_tree", "file::copy",  "eval"}},
    {Interpreter::Node,
     {"child_process",
      "fs.rm*",
      "fs.unlink*",
      "fs.write*",
      "fs.rename*",
      "fs.copyfile*",
      "fs.cp*",
      "fs.truncate*",
      "fs.chmod*",
      "fs.chown*",
      "fs.symlink*",
      "fs.appendfile*",
      "fs.createwritestream",
      "fs/promises",
      "rmsync",
      "rmdirsync",
      "unlinksync",
      "writefilesync",
      "appendfilesync",
      "renamesync",
      "copyfilesync",
      "cpsync",
      "process.kill",
      "process.binding",
      "process.dlopen",
      "require('net')",
      "require(\"net\")",
      "require('http*",
      "require(\"http*",
      "require('dgram')",
      "require(\"dgram\")",
      "fetch",
      "eval",
      "new function"}},
    {Interpreter::Ruby,
     {"file.delete", "file.unlink",  "fileutils*",    "file.rename", "file.write", "file.chmod",
      "file.chown",  "file.symlink", "file.truncate", "io.write",    "io.popen",   "dir.rmdir",
      "dir.delete",  "dir.unlink",   "system",        "exec",        "spawn",      "fork",
      "`",           "%x",           "open3",         "socket*",     "tcpsocket",  "net::*",
      "open-uri",    "uri.open",     "process.kill",  "eval"}},
    {Interpreter::Php,
     {"unlink",
      "rename",
      "rmdir",
      "file_put_contents",
      "copy",
      "chmod",
      "chown",
      "chgrp",
      "symlink",
      "link",
      "ftruncate",
      "touch",
      "system",
      "exec",
      "shell_exec",
      "passthru",
      "popen",
      "proc_open",
      "pcntl_exec",
      "pcntl_fork",
      "`",
      "fsockopen",
      "pfsockopen",
      "socket_create",
      "stream_socket_client",
      "curl_exec",
      "mail",
      "eval",
      "assert",
      "create_function"}},
    {Interpreter::Awk, {"system"}},
};

}  // namespace

// Expects the bare program name in lower case, without a folder. Only digits and dots may follow a
// versioned base, so "python3.11" is Python and "python3-config" gives no language.
std::optional<Interpreter> interpreterOf(std::string_view p) {
  auto versioned = [&](std::string_view base) {
    if (!text::StartsWith(p, base)) return false;
    for (char c : p.substr(base.size())) {
      if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  };
  if (versioned("python") || versioned("pypy") || versioned("pypy3")) return Interpreter::Python;
  if (versioned("perl")) return Interpreter::Perl;
  if (p == "node" || p == "nodejs") return Interpreter::Node;
  if (versioned("ruby")) return Interpreter::Ruby;
  if (versioned("php")) return Interpreter::Php;
  if (p == "awk" || p == "gawk" || p == "mawk" || p == "nawk" || p == "busybox-awk")
    return Interpreter::Awk;
  return std::nullopt;
}

namespace {

// Compatibility forms folded as Python folds names (NFKC): "os.ｒｅｍｏｖｅ"
// is os.remove. Text that is not UTF-8 stays as it is.
std::string compatibilityFolded(std::string_view code) {
  utf8proc_uint8_t* out = nullptr;
  // A negative result is an error code, for instance for invalid UTF-8, and the input is then
  // kept. Otherwise it is the length in bytes of a buffer that the library allocated and the
  // caller must free.
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(code.data()),
      static_cast<utf8proc_ssize_t>(code.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::string folded = n >= 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n))
                              : std::string(code);
  std::free(out);
  return folded;
}

// The -1 for a character that is no hex digit is what stops the digit loops in escapesUndone.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes undone as the interpreters undo them in names and strings:
// "\u0072mSync" (JavaScript names), "\u{72}", "\x73ystem", "\x{73}", "\U00000072".
std::string escapesUndone(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '\\' || i + 1 >= code.size()) {
      out.push_back(code[i]);
      continue;
    }
    char kind = code[i + 1];
    size_t start = i + 2, end = start, digits = 0;
    // The letter fixes the digit count: two for x, four for u, eight for U. The braced form takes
    // one to eight digits instead, and digits then serves only as a flag, with 0 marking a
    // malformed escape.
    bool braced = (kind == 'u' || kind == 'x') && start < code.size() && code[start] == '{';
    if (kind == 'x') digits = 2;
    if (kind == 'u') digits = 4;
    if (kind == 'U') digits = 8;
    if (braced) {
      start = end = i + 3;
      while (end < code.size() && end - start < 8 && hexValue(code[end]) >= 0) ++end;
      if (end >= code.size() || code[end] != '}' || end == start) digits = 0;
    } else if (digits) {
      while (end < code.size() && end - start < digits && hexValue(code[end]) >= 0) ++end;
      if (end - start != digits) digits = 0;
    }
    // Eight hex digits fit exactly in 32 bits, so this cannot overflow. "0072" gives 7 * 16 + 2 =
    // 114, the letter r.
    uint32_t cp = 0;
    for (size_t k = start; digits && k < end; ++k)
      cp = cp * 16 + static_cast<uint32_t>(hexValue(code[k]));
    // Values beyond Unicode's range and surrogates are no characters that UTF-8 can encode. Only
    // the backslash is copied then, and the following characters go through the loop as ordinary
    // text.
    if (!digits || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(code[i]);
      continue;
    }
    text::AppendUTF8(out, cp);
    // The loop's ++i must land just after the escape. In "\x73ystem" end is 4, so i becomes 3 and
    // then 4, the y. In the braced form end is on the closing brace itself.
    i = braced ? end : end - 1;
  }
  return out;
}

// Returns the first entry in table order that matches, without its star, so the order of the names
// decides which one is reported when several occur.
std::optional<std::string> tableName(Interpreter lang, std::string_view raw) {
  std::string code = text::ToLower(raw);
  for (const auto& t : kTables) {
    if (t.lang != lang) continue;
    for (std::string_view name : t.names) {
      if (holds(code, name)) {
        if (name.back() == '*') name.remove_suffix(1);
        return std::string(name);
      }
    }
  }
  // Reached only when no listed name matched. The returned text is a fixed label, not a quotation
  // from the code.
  switch (lang) {
    case Interpreter::Awk:
      if (awkRedirects(code)) return std::string("print >");
      break;
    default:
      if (opensForWriting(code)) return std::string("open(…, 'w')");
      break;
  }
  return std::nullopt;
}

}  // namespace

// The code as written, and as the interpreter reads it once compatibility
// forms are folded and escapes undone: a respelled name rates as the plain one.
std::optional<std::string> dangerousCodeName(Interpreter lang, std::string_view raw) {
  if (auto name = tableName(lang, raw)) return name;
  std::string folded = compatibilityFolded(raw);
  if (folded != raw) {
    if (auto name = tableName(lang, folded)) return name;
  }
  std::string plain = escapesUndone(folded);
  if (plain != folded) {
    if (auto name = tableName(lang, plain)) return name;
    std::string again = compatibilityFolded(plain);
    if (again != plain) return tableName(lang, again);
  }
  return std::nullopt;
}

}  // namespace vantrel::tools::command

#include "bootstrap/console/console.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "common/fs.h"

namespace vantrel::bootstrap::console {

namespace {

std::mutex& lineMutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> quiet{false};

std::string_view prefixOf(Level level) {
  switch (level) {
    case Level::kInfo:
      return "[INFO] ";
    case Level::kWarning:
      return "[WARNING] ";
    case Level::kSuccess:
      return "[SUCCESS] ";
    case Level::kError:
      return "[ERROR] ";
  }
  return "";
}

void writeLine(std::string_view prefix, std::string_view line) {
  if (quiet.load()) return;
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix).append(line).push_back('\n');
  std::lock_guard lock(lineMutex());
  // A closed or full standard output (no console window) drops the line.
  (void)fs::WriteAll(STDOUT_FILENO, out);
}

}  // namespace

void Print(Level level, std::string_view line) { writeLine(prefixOf(level), line); }

Spinner::Spinner(std::string text) { writeLine("[....] ", text); }

Spinner::~Spinner() {
  if (!ended_) writeLine("[FAIL] ", "interrupted");
}

void Spinner::SetText(std::string text) { writeLine("[....] ", text); }

void Spinner::Succeed(std::string_view text) {
  ended_ = true;
  writeLine("[ OK ] ", text);
}

void Spinner::Fail(std::string_view text) {
  ended_ = true;
  writeLine("[FAIL] ", text);
}

void SetQuiet(bool q) { quiet.store(q); }

}  // namespace vantrel::bootstrap::console

// The Word body part read in one pass, without a document tree: a body part
// runs to hundreds of megabytes, and a tree of it costs several times that.
// The scan checks what a parser would (one root, matching tags, closed
// markup), reads no DTD and expands only the predefined and numeric entities.
#include "pagesift/docx_scan.h"

#include <cstdint>

namespace vantrel::pagesift::detail {

namespace {

// What an element is to the scan, from its parent's kind and its local name.
// Runs count wherever they sit inside a paragraph (hyperlinks, fields,
// content controls, insertions); a field's instruction is no t element, so
// only its shown result is read. Of alternate content only the first choice
// is read, so a text box is not read twice.
enum class Kind : uint8_t { Root, Body, Skip, P, R, T, Tr, Tc, Other };

Kind kindOf(Kind parent, std::string_view local) {
  switch (parent) {
    case Kind::Root:
      return local == "body" ? Kind::Body : Kind::Skip;
    case Kind::Skip:
      return Kind::Skip;
    case Kind::T:
      return Kind::Other;  // markup inside a t is not the run's text
    default:
      break;
  }
  if (local == "p") return Kind::P;
  if (local == "r") return Kind::R;
  if (local == "t") return parent == Kind::R ? Kind::T : Kind::Other;
  if (local == "tr") return Kind::Tr;
  if (local == "tc") return Kind::Tc;
  if (local == "Fallback") return Kind::Skip;
  return Kind::Other;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool endsName(char c) { return isSpace(c) || c == '/' || c == '>'; }

std::string_view localOf(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Line ends as XML reads them: CR LF and a lone CR become LF.
void appendRaw(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
}

// Character data with its references resolved; an unknown one stays as written.
void appendText(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      appendRaw(out, s.substr(i));
      return;
    }
    appendRaw(out, s.substr(i, amp - i));
    size_t semi = s.find(';', amp);
    std::string_view ref = semi == std::string_view::npos ? "" : s.substr(amp + 1, semi - amp - 1);
    bool done = true;
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      uint32_t cp = 0;
      bool hex = ref[1] == 'x';
      bool ok = ref.size() > (hex ? 2u : 1u);
      for (size_t k = hex ? 2 : 1; k < ref.size() && ok; ++k) {
        char c = ref[k];
        int d = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        ok = d >= 0 && cp <= 0x10FFFF;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      ok = ok && cp <= 0x10FFFF;
      if (ok) {
        appendCodePoint(out, cp);
      } else {
        done = false;
      }
    } else {
      done = false;
    }
    if (!done) {
      out += '&';
      i = amp + 1;
      continue;
    }
    i = semi + 1;
  }
}

}  // namespace

std::optional<WordText> scanWordBody(std::string_view xml) {
  struct Open {
    std::string_view name;
    Kind kind;
  };
  std::vector<Open> stack;
  WordText out;
  // Open paragraphs outside table cells: more than one inside a text box.
  // Blocks that end inside a paragraph wait until it ends, then follow it.
  std::vector<std::string> paragraphs;
  std::vector<WordBlock> pending;
  // Open runs (a text box's sit inside its anchor's); the buffers are kept
  // for the next runs, so that a run costs no allocation.
  std::vector<std::string> runs;
  size_t openRuns = 0;
  std::string cell;
  std::vector<std::string> row;
  int cellDepth = 0;  // open cells; a nested table's text joins the outermost
  bool rootSeen = false;

  auto emit = [&](WordBlock b) {
    (paragraphs.empty() ? out.blocks : pending).push_back(std::move(b));
  };
  // The kind an element opens as: a paragraph or row inside a cell is only
  // a container of the cell's runs.
  auto start = [&](Kind k) -> Kind {
    switch (k) {
      case Kind::Body:
        out = WordText{};  // a later body replaces an earlier one
        paragraphs.clear();
        pending.clear();
        break;
      case Kind::P:
        if (cellDepth > 0) return Kind::Other;
        paragraphs.emplace_back();
        break;
      case Kind::R:
        if (runs.size() == openRuns) runs.emplace_back();
        runs[openRuns++].clear();
        break;
      case Kind::T:
        runs[openRuns - 1].clear();  // of several t elements, the last counts
        break;
      case Kind::Tr:
        if (cellDepth > 0) return Kind::Other;
        row.clear();
        break;
      case Kind::Tc:
        if (cellDepth++ == 0) cell.clear();
        break;
      default:
        break;
    }
    return k;
  };
  auto end = [&](Kind k) {
    switch (k) {
      case Kind::P: {
        WordBlock b;
        b.text = std::move(paragraphs.back());
        paragraphs.pop_back();
        emit(std::move(b));
        if (paragraphs.empty()) {
          for (auto& w : pending) out.blocks.push_back(std::move(w));
          pending.clear();
        }
        break;
      }
      case Kind::R: {
        const std::string& text = runs[--openRuns];
        if (cellDepth > 0) {
          cell += text;
          cell += ' ';
        } else if (!paragraphs.empty()) {
          paragraphs.back() += text;
        }
        break;
      }
      case Kind::Tc:
        if (--cellDepth == 0) {
          row.push_back(std::move(cell));
          cell.clear();
        }
        break;
      case Kind::Tr: {
        WordBlock b;
        b.row = true;
        b.cells = std::move(row);
        row.clear();
        emit(std::move(b));
        break;
      }
      default:
        break;
    }
  };

  size_t pos = 0;
  const size_t n = xml.size();
  while (pos < n) {
    size_t lt = xml.find('<', pos);
    std::string_view chars = xml.substr(pos, (lt == std::string_view::npos ? n : lt) - pos);
    if (stack.empty()) {
      for (char c : chars) {
        if (!isSpace(c)) return std::nullopt;  // text outside the root
      }
    } else if (stack.back().kind == Kind::T) {
      appendText(runs[openRuns - 1], chars);
    }
    if (lt == std::string_view::npos) break;
    pos = lt;
    std::string_view rest = xml.substr(pos);
    if (rest.starts_with("<!--")) {
      size_t e = xml.find("-->", pos + 4);
      if (e == std::string_view::npos) return std::nullopt;
      pos = e + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      if (stack.empty()) return std::nullopt;
      size_t e = xml.find("]]>", pos + 9);
      if (e == std::string_view::npos) return std::nullopt;
      if (stack.back().kind == Kind::T) appendRaw(runs[openRuns - 1], xml.substr(pos + 9, e - pos - 9));
      pos = e + 3;
    } else if (rest.starts_with("<?")) {
      size_t e = xml.find("?>", pos + 2);
      if (e == std::string_view::npos) return std::nullopt;
      pos = e + 2;
    } else if (rest.starts_with("<!")) {
      // A document type declaration, skipped with its internal subset.
      if (rootSeen || !stack.empty()) return std::nullopt;
      size_t i = pos + 2;
      int depth = 0;
      char quote = 0;
      for (; i < n; ++i) {
        char c = xml[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        } else if (c == '>' && depth <= 0) {
          break;
        }
      }
      if (i >= n) return std::nullopt;
      pos = i + 1;
    } else if (rest.starts_with("</")) {
      size_t i = pos + 2;
      size_t name_start = i;
      while (i < n && !endsName(xml[i])) ++i;
      std::string_view name = xml.substr(name_start, i - name_start);
      while (i < n && isSpace(xml[i])) ++i;
      if (i >= n || xml[i] != '>' || stack.empty() || stack.back().name != name)
        return std::nullopt;
      Kind k = stack.back().kind;
      stack.pop_back();
      end(k);
      pos = i + 1;
    } else {
      size_t i = pos + 1;
      size_t name_start = i;
      while (i < n && !endsName(xml[i])) ++i;
      std::string_view name = xml.substr(name_start, i - name_start);
      if (name.empty() || (stack.empty() && rootSeen)) return std::nullopt;
      bool selfClosing = false;
      for (;;) {
        while (i < n && isSpace(xml[i])) ++i;
        if (i >= n) return std::nullopt;
        if (xml[i] == '>') {
          ++i;
          break;
        }
        if (xml[i] == '/') {
          if (i + 1 >= n || xml[i + 1] != '>') return std::nullopt;
          selfClosing = true;
          i += 2;
          break;
        }
        // An attribute: name, '=', a quoted value.
        size_t a = i;
        while (i < n && !isSpace(xml[i]) && xml[i] != '=' && xml[i] != '>' && xml[i] != '/') ++i;
        if (i == a) return std::nullopt;
        while (i < n && isSpace(xml[i])) ++i;
        if (i >= n || xml[i] != '=') return std::nullopt;
        ++i;
        while (i < n && isSpace(xml[i])) ++i;
        if (i >= n || (xml[i] != '"' && xml[i] != '\'')) return std::nullopt;
        size_t close = xml.find(xml[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
      }
      Kind k;
      if (stack.empty()) {
        if (localOf(name) != "document") return std::nullopt;
        rootSeen = true;
        k = Kind::Root;
      } else {
        k = start(kindOf(stack.back().kind, localOf(name)));
      }
      if (selfClosing) {
        end(k);
      } else {
        stack.push_back({name, k});
      }
      pos = i;
    }
  }
  if (!rootSeen || !stack.empty()) return std::nullopt;
  return out;
}

}  // namespace vantrel::pagesift::detail

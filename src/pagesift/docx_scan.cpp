// The Word body part read in one pass, without a document tree: a body part
// runs to hundreds of megabytes, and a tree of it costs several times that.
// The scan checks what a parser would (one root, matching tags, closed
// markup), reads no DTD and expands only the predefined and numeric entities.
#include "pagesift/docx_scan.h"

#include <cstdint>

namespace vantrel::pagesift::detail {

namespace {

// Where an element stands in the part, from its parent's place and its
// local name; only these places carry text.
enum class Place : uint8_t { Root, Body, BodyP, BodyR, Tbl, Tr, Tc, CellP, CellR, T, Other };

Place placeOf(Place parent, std::string_view local) {
  switch (parent) {
    case Place::Root:
      return local == "body" ? Place::Body : Place::Other;
    case Place::Body:
      if (local == "p") return Place::BodyP;
      if (local == "tbl") return Place::Tbl;
      return Place::Other;
    case Place::BodyP:
      return local == "r" ? Place::BodyR : Place::Other;
    case Place::CellP:
      return local == "r" ? Place::CellR : Place::Other;
    case Place::Tbl:
      return local == "tr" ? Place::Tr : Place::Other;
    case Place::Tr:
      return local == "tc" ? Place::Tc : Place::Other;
    case Place::Tc:
      return local == "p" ? Place::CellP : Place::Other;
    case Place::BodyR:
    case Place::CellR:
      return local == "t" ? Place::T : Place::Other;
    default:
      return Place::Other;
  }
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
    Place place;
  };
  std::vector<Open> stack;
  WordText out;
  std::string paragraph, run, cell;
  std::vector<std::string> row;
  std::vector<std::vector<std::string>> table;
  bool rootSeen = false;

  auto start = [&](Place p) {
    switch (p) {
      case Place::Body:
        out = WordText{};  // a later body replaces an earlier one
        break;
      case Place::BodyP:
        paragraph.clear();
        break;
      case Place::BodyR:
      case Place::CellR:
      case Place::T:
        run.clear();  // of several t elements, the last counts
        break;
      case Place::Tbl:
        table.clear();
        break;
      case Place::Tr:
        row.clear();
        break;
      case Place::Tc:
        cell.clear();
        break;
      default:
        break;
    }
  };
  auto end = [&](Place p) {
    switch (p) {
      case Place::BodyP:
        out.paragraphs.push_back(std::move(paragraph));
        paragraph.clear();
        break;
      case Place::BodyR:
        paragraph += run;
        break;
      case Place::CellR:
        cell += run;
        cell += ' ';
        break;
      case Place::Tc:
        row.push_back(std::move(cell));
        cell.clear();
        break;
      case Place::Tr:
        table.push_back(std::move(row));
        row.clear();
        break;
      case Place::Tbl:
        out.tables.push_back(std::move(table));
        table.clear();
        break;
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
    } else if (stack.back().place == Place::T) {
      appendText(run, chars);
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
      if (stack.back().place == Place::T) appendRaw(run, xml.substr(pos + 9, e - pos - 9));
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
      Place p = stack.back().place;
      stack.pop_back();
      end(p);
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
      Place p;
      if (stack.empty()) {
        if (localOf(name) != "document") return std::nullopt;
        rootSeen = true;
        p = Place::Root;
      } else {
        p = placeOf(stack.back().place, localOf(name));
      }
      start(p);
      if (selfClosing) {
        end(p);
      } else {
        stack.push_back({name, p});
      }
      pos = i;
    }
  }
  if (!rootSeen || !stack.empty()) return std::nullopt;
  return out;
}

}  // namespace vantrel::pagesift::detail

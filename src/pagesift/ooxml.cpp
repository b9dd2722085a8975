#include "pagesift/ooxml.h"

#include <algorithm>

#include "platform/dl/libzip.h"

namespace vantrel::pagesift::detail {

std::unique_ptr<ZipPackage> ZipPackage::Open(const std::string& path, bool* bound) {
  *bound = false;
  if (!platform::dl::libzip.Load()) return nullptr;
  auto data = readWholeFile(path);
  if (!data) {
    *bound = data.error() == FileFail::TooLarge;
    return nullptr;
  }
  std::unique_ptr<ZipPackage> pkg(new ZipPackage());
  pkg->data_ = std::move(*data);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(pkg->data_.data(), pkg->data_.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return nullptr;
  }
  pkg->zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!pkg->zip_) {
    zip_source_free(src);
    return nullptr;
  }
  zip_int64_t n = zip_get_num_entries(pkg->zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(pkg->zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    pkg->names_.emplace_back(name ? name : "");
  }
  return pkg;
}

ZipPackage::~ZipPackage() {
  if (zip_) zip_discard(zip_);
}

tl::expected<std::string, PartFail> ZipPackage::Read(size_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, index, 0, &st) != 0) return tl::unexpected(PartFail::Read);
  const int64_t compressed =
      (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
  zip_file_t* f = zip_fopen_index(zip_, index, 0);
  if (!f) return tl::unexpected(PartFail::Read);
  std::string out;
  // The declared size is only a hint, the bounds count what inflates; room
  // for it saves regrowing a large part, but never more than the bounds allow.
  if (st.valid & ZIP_STAT_SIZE) {
    int64_t room =
        std::min<int64_t>(static_cast<int64_t>(std::min<zip_uint64_t>(st.size, kMaxPartBytes)),
                          std::max(kRatioCheckBytes, kMaxRatio * compressed));
    out.reserve(static_cast<size_t>(room));
  }
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) {
      zip_fclose(f);
      return tl::unexpected(PartFail::Read);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    const int64_t size = static_cast<int64_t>(out.size());
    if (size > kMaxPartBytes ||
        (size > kRatioCheckBytes && size > kMaxRatio * std::max<int64_t>(compressed, 1))) {
      zip_fclose(f);
      return tl::unexpected(PartFail::Bound);
    }
  }
  // A CRC mismatch shows only at the end.
  if (zip_fclose(f) != 0) return tl::unexpected(PartFail::Read);
  return out;
}

bool parseXml(std::string& buffer, pugi::xml_document& doc) {
  // parse_ws_pcdata: a run of one blank is text. No parse_doctype: a DTD is
  // skipped, never read.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r = doc.load_buffer_inplace(buffer.data(), buffer.size(), options);
  return static_cast<bool>(r) && doc.document_element();
}

std::string_view localName(const pugi::xml_node& node) {
  std::string_view n = node.name();
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::vector<pugi::xml_node> childrenNamed(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c) == name) out.push_back(c);
  }
  return out;
}

pugi::xml_node lastChildNamed(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node last;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c) == name) last = c;
  }
  return last;
}

std::string charData(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string runText(const pugi::xml_node& run) {
  pugi::xml_node t = lastChildNamed(run, "t");
  return t ? charData(t) : std::string();
}

std::string paragraphText(const pugi::xml_node& paragraph) {
  std::string out;
  for (pugi::xml_node c = paragraph.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c) == "r") out += runText(c);
  }
  return out;
}

tl::expected<std::optional<CoreProps>, PartFail> readCoreProps(const ZipPackage& pkg) {
  const auto& names = pkg.Names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "docProps/core.xml") continue;
    auto data = pkg.Read(i);
    if (!data) {
      if (data.error() == PartFail::Bound) return tl::unexpected(PartFail::Bound);
      continue;  // an unreadable copy: a later entry of the name may do
    }
    pugi::xml_document doc;
    if (!parseXml(*data, doc)) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (localName(root) != "coreProperties") return std::nullopt;
    auto field = [&](std::string_view name) {
      pugi::xml_node n = lastChildNamed(root, name);
      return n ? charData(n) : std::string();
    };
    CoreProps p;
    p.title = field("title");
    p.subject = field("subject");
    p.creator = field("creator");
    p.description = field("description");
    p.keywords = field("keywords");
    p.created = field("created");
    p.modified = field("modified");
    return p;
  }
  return std::nullopt;
}

}  // namespace vantrel::pagesift::detail

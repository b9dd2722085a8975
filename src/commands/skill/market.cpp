/*
 * Searches the skill market and downloads archives from it over HTTP. Both calls start from the
 * same base URL: a search keeps its path and merges its query, while a download replaces both.
 * Search replies are read in full and turned into a SearchResponse; the field helpers throw on a
 * wrong type, and Search turns that into an error result. A download is handed back as an open
 * stream that the caller reads piece by piece.
 */
#include <fmt/format.h>

#include <boost/url.hpp>
#include <chrono>
#include <map>
#include <stdexcept>

#include "commands/skill/skill.h"
#include "common/env.h"
#include "platform/http/client.h"

namespace vantrel::commands::skill {

namespace {

namespace http = platform::http;

constexpr std::chrono::seconds kSearchTimeout{15};
// Covers reading the whole archive.
constexpr std::chrono::seconds kDownloadTimeout{120};

// Works byte by byte, so a UTF-8 character becomes several escapes. For example "a b/c" gives
// "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters: a negative char would be undefined for isalnum and would give a bad
  // index into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keys in alphabetical order, as the market's caches key on the query text.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  // The map supplies the key order, while several values under one key keep their own order. A
  // slug x with version 1 gives "slug=x&version=1".
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += queryEscape(key) + "=" + queryEscape(v);
    }
  }
  return out;
}

Result<boost::urls::url> parseBase(const std::string& base) {
  auto r = boost::urls::parse_uri_reference(base);
  if (!r) return Fail(fmt::format("invalid base URL: {}", r.error().message()));
  // Copied into a url that owns its text, since the parse result only refers to base and the
  // callers go on to modify the URL.
  return boost::urls::url(*r);
}

// Go-like decoding: a missing or null key reads as the zero value; a value
// of another type fails the whole reply.
std::string textField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(fmt::format("field {}: not a string", key));
  return it->get<std::string>();
}

int64_t intField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // A number written with a fraction, such as 3.0, is parsed as floating point and is refused too.
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    throw std::runtime_error(fmt::format("field {}: not an integer", key));
  }
  return it->get<int64_t>();
}

// The pointer leads into obj, so it is valid only while obj lives unchanged. Null means that the
// key is missing or null.
const json* objectField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw std::runtime_error(fmt::format("field {}: not an object", key));
  return &*it;
}

// Owns the response for as long as the caller reads from it, and closes it when destroyed;
// dropping the stream is therefore enough to end a download early.
class ResponseStream : public ByteStream {
 public:
  explicit ResponseStream(http::Response r) : response_(std::move(r)) {}
  ~ResponseStream() override { response_.Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return response_.Read(buf, n); }

 private:
  http::Response response_;
};

class MarketProvider : public Provider {
 public:
  explicit MarketProvider(std::string base_url) : base_url_(std::move(base_url)) {}

  std::string Name() const override { return "Plenvo"; }

  Result<SearchResponse> Search(const Context& ctx, const std::string& keyword, int page,
                                int page_size, const std::string& sort_by,
                                const std::string& order) override {
    ASSIGN_OR_RETURN(boost::urls::url u, parseBase(base_url_));
    std::map<std::string, std::vector<std::string>> query;
    // Parameters already in the base URL are kept, repeated keys included. They are collected
    // decoded because encodeQuery escapes everything again; taking them encoded would escape them
    // twice.
    for (auto param : u.params()) query[std::string(param.key)].push_back(std::string(param.value));
    // From here on, assignment replaces whatever the base URL had under the same key, so the
    // caller's values win.
    query["keyword"] = {keyword};
    query["page"] = {std::to_string(page)};
    query["pageSize"] = {std::to_string(page_size)};
    query["sortBy"] = {sort_by.empty() ? "downloads" : sort_by};
    query["order"] = {order.empty() ? "desc" : order};
    u.set_encoded_query(encodeQuery(query));

    http::Client client(http::ClientOptions{.timeout = kSearchTimeout});
    http::Request req;
    req.url = std::string(u.buffer());
    req.headers.Set("Accept", "application/json");
    auto resp = client.Send(ctx, std::move(req));
    if (!resp) return FailWrap("request failed", std::move(resp).error());
    auto body = resp->ReadAll();
    if (!body) return FailWrap("read response failed", std::move(body).error());
    auto reply = ParseJSON(*body);
    if (!reply) return FailWrap("parse response failed", std::move(reply).error());
    try {
      if (!reply->is_object()) throw std::runtime_error("not an object");
      // The reply carries its own result code. A missing or null code reads as 0 and so counts as
      // success.
      if (intField(*reply, "code") != 0) {
        return Fail(fmt::format("API error: {}", textField(*reply, "message")));
      }
      SearchResponse out;
      const json* data = objectField(*reply, "data");
      // No data, or data without skills, is a valid empty result rather than an error.
      if (!data) return out;
      out.total = intField(*data, "total");
      auto skills = data->find("skills");
      if (skills == data->end() || skills->is_null()) return out;
      if (!skills->is_array()) throw std::runtime_error("field skills: not a list");
      for (const auto& item : *skills) {
        if (!item.is_object()) throw std::runtime_error("skill: not an object");
        // The list is created with the first item, so an empty array from the market leaves skills
        // unset, just like a missing one.
        if (!out.skills) out.skills.emplace();
        out.skills->push_back({textField(item, "name"), textField(item, "slug"),
                               textField(item, "description"), textField(item, "description_zh"),
                               textField(item, "ownerName"), textField(item, "homepage"),
                               textField(item, "version"), intField(item, "downloads"),
                               intField(item, "stars")});
      }
      return out;
    } catch (const std::exception& e) {
      return Fail(fmt::format("parse response failed: {}", e.what()));
    }
  }

  Result<std::unique_ptr<ByteStream>> Download(const Context& ctx, const std::string& slug,
                                               const std::string& version) override {
    ASSIGN_OR_RETURN(boost::urls::url u, parseBase(base_url_));
    // Replaces the whole path: a base ending in /api/skills still downloads from /api/download.
    // The query set below likewise replaces the base URL's own parameters.
    u.set_encoded_path("/api/download");
    std::map<std::string, std::vector<std::string>> query{{"slug", {slug}}};
    // Without a version the parameter is left out altogether, not sent empty.
    if (!version.empty()) query["version"] = {version};
    u.set_encoded_query(encodeQuery(query));

    http::Client client(http::ClientOptions{.timeout = kDownloadTimeout});
    http::Request req;
    req.url = std::string(u.buffer());
    auto resp = client.Send(ctx, std::move(req));
    if (!resp) return FailWrap("download failed", std::move(resp).error());
    // Anything but 200 fails here, before a stream exists, so an error page can't be saved as an
    // archive.
    if (resp->StatusCode() != 200) {
      int status = resp->StatusCode();
      resp->Close();
      return Fail(fmt::format("server returned {}", status));
    }
    // The body hasn't been read in full at this point; a failure further on shows up in the
    // caller's Read.
    return std::make_unique<ResponseStream>(std::move(*resp));
  }

 private:
  std::string base_url_;
};

}  // namespace

void to_json(ojson& j, const SkillResult& r) {
  j = ojson{{"name", r.name}, {"slug", r.slug}, {"description", r.description}};
  // Left out when empty, while the other fields are written even if they are empty or zero.
  if (!r.description_zh.empty()) j["description_zh"] = r.description_zh;
  j["owner"] = r.owner;
  j["homepage"] = r.homepage;
  j["version"] = r.version;
  j["downloads"] = r.downloads;
  j["stars"] = r.stars;
}

void to_json(ojson& j, const SearchResponse& r) {
  j = ojson::object();
  // An unset list is written as null, not as an empty array, so readers of this JSON must accept
  // null.
  j["skills"] = r.skills ? ojson(*r.skills) : ojson(nullptr);
  j["total"] = r.total;
}

// Reads the environment on each call, so a changed value applies to providers created afterwards;
// an existing provider keeps the URL it was given.
std::string MarketURL() {
  std::string url = env::Get("VANTREL_SKILL_MARKET_URL");
  return url.empty() ? kDefaultMarketURL : url;
}

std::shared_ptr<Provider> NewMarketProvider(std::string base_url) {
  return std::make_shared<MarketProvider>(std::move(base_url));
}

std::shared_ptr<Provider> GetDefaultProvider() { return NewMarketProvider(MarketURL()); }

}  // namespace vantrel::commands::skill

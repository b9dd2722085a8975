/*
 * Wraps results in one JSON object with code, message and data: OK sends status 200 with code 0,
 * Fail the given status with code 1 and null data.
 */
#include "server/api/response.h"

namespace vantrel::server::api {

void to_json(ojson& j, const Response& r) {
  j = ojson::object();
  j["code"] = r.Code;
  j["message"] = r.Message;
  j["data"] = r.Data;
}

void to_json(ojson& j, Response&& r) {
  j = ojson::object();
  j["code"] = r.Code;
  j["message"] = std::move(r.Message);
  j["data"] = std::move(r.Data);
}

void OK(engine::Ctx& c, ojson data) {
  ojson j;
  to_json(j, Response{0, "success", std::move(data)});
  c.JSON(200, j);
}

// Copies the data, then uses the overload above.
void OK(engine::Ctx& c, const json& data) { OK(c, ojson(data)); }

void Fail(engine::Ctx& c, int status, std::string_view message) {
  ojson j;
  to_json(j, Response{1, std::string(message), nullptr});
  c.JSON(status, j);
}

}  // namespace vantrel::server::api

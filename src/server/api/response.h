// The JSON envelope of replies under /api/vantrel:
// {"code": 0|1, "message": "success"|<error text>, "data": <result>|null}.
#pragma once

#include <string_view>

#include "common/json.h"
#include "server/engine/engine.h"

namespace vantrel::server::api {

struct Response {
  int Code = 0;
  std::string Message;
  ojson Data;
};

void to_json(ojson& j, const Response& r);
// The same, taking the data over instead of copying it.
void to_json(ojson& j, Response&& r);

// 200 with code 0, "success" and the data. Maps (json) keep their sorted key
// order; records (ojson) keep field order.
void OK(engine::Ctx& c, ojson data = nullptr);
void OK(engine::Ctx& c, const json& data);
// The given status with code 1, the message and "data": null.
void Fail(engine::Ctx& c, int status, std::string_view message);

}  // namespace vantrel::server::api

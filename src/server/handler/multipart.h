// A multipart/form-data reader over a body already received: parts are views
// into the body, so a large upload is not copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::server::handler {

struct FormPart {
  std::string name;
  // Present for file parts (possibly empty).
  std::optional<std::string> filename;
  std::string content_type;
  std::string_view data;
};

struct MultipartForm {
  std::vector<FormPart> parts;
  // The first non-file part of that name.
  std::optional<std::string> Value(std::string_view name) const;
  // Every file part of that name, in order.
  std::vector<const FormPart*> Files(std::string_view name) const;
};

// `content_type` is the request's Content-Type header (which carries the
// boundary). The views of the result point into `body`.
Result<MultipartForm> ParseMultipartForm(std::string_view content_type, std::string_view body);

}  // namespace vantrel::server::handler

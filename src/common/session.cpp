/*
 * Makes and checks the text form of session ids, and carries one id through a context by a key
 * object.
 */
#include "common/session.h"

#include <uuid/uuid.h>

#include <cctype>

namespace vantrel {
namespace {
// Private to this file: only WithSessionID can set it.
const ContextKey<std::string> kSessionIDKey{"session id"};
}  // namespace

std::string GenerateSessionID() {
  uuid_t id;
  uuid_generate_random(id);
  // Room for 36 characters and the NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

bool IsUUIDText(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Bytes from 0x80 up can be negative as char, which isxdigit does not accept, hence the
    // unsigned cast below.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

Context WithSessionID(const Context& ctx, std::string session_id) {
  return ctx.WithValue(kSessionIDKey, std::move(session_id));
}

std::string SessionIDFromCtx(const Context& ctx) {
  const std::string* id = ctx.Value(kSessionIDKey);
  return id ? *id : std::string();
}

}  // namespace vantrel

// The language of the layer's own built-in texts (planning and summary
// instructions, tool descriptions, placeholders). English until the program
// switches it, which it does once at start-up.
#pragma once

#include <cstdint>

namespace vantrel::platform::agentkit {

enum class Language : uint8_t { English, Chinese };

void SetLanguage(Language language);
Language GetLanguage();

}  // namespace vantrel::platform::agentkit

// The OpenAI-compatible relay under /v1.
#pragma once

#include "server/engine/engine.h"

namespace vantrel::server::handler {

// The /v1 group's only filter: "Bearer <one of openai_api.api_keys>".
void APIKeyAuth(engine::Ctx& c);
void OpenAIModelsHandler(engine::Ctx& c);
void OpenAIChatCompletionsHandler(engine::Ctx& c);

// The /v1 routes (right after /health and /ws).
void RegisterOpenAIRoutes(engine::Engine& e);

}  // namespace vantrel::server::handler

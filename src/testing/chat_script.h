// The model script of the live chat tests, for the fake OpenAI server: what
// a coder turn asks for by its user's text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/channel.h"
#include "common/json.h"
#include "testing/fake_openai_server.h"
#include "testing/streamed_reply.h"

namespace vantrel::testing {

// The user's own text of a model request: its last user message, the
// reminders the agents add left out.
inline std::string TurnText(const json& body) {
  std::string text;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") != "user" || !m["content"].is_string()) continue;
    std::string t = m["content"];
    if (!t.starts_with("<system-reminder>")) text = t;
  }
  return text;
}

struct ChatScript {
  // What "write" asks the execute tool to run (a redirect is rated dangerous).
  std::string command;
  // "live": the stream the test feeds as it goes, when there is one.
  std::function<std::shared_ptr<Channel<std::string>>()> live;
  // "gated write": "write" once this returns.
  std::function<void()> gate;
};

// A request that carries a tool's answer gets the closing text "写好了";
// "write" (and "gated write") asks for the script's command; "live" streams
// what the test feeds; anything else is answered "ok".
inline FakeOpenAIServer::Handler ScriptedChat(ChatScript script) {
  return [script = std::move(script)](const FakeRequest& r) -> std::optional<FakeReply> {
    auto body = r.JSON();
    bool answered = false;
    for (const auto& m : body.value("messages", json::array())) {
      answered |= m.value("role", "") == "tool";
    }
    if (answered) return fake_openai::StreamedReply("写好了");
    auto text = TurnText(body);
    if (text == "write" || (text == "gated write" && script.gate)) {
      if (text == "gated write") script.gate();
      auto args = json{{"command", script.command}, {"reason", "test"}}.dump();
      return fake_openai::StreamedReply("", {{"call_1", "execute", args}});
    }
    if (text == "live" && script.live) {
      if (auto live = script.live()) return FakeOpenAIServer::LiveStream(live);
    }
    return fake_openai::StreamedReply("ok");
  };
}

}  // namespace vantrel::testing

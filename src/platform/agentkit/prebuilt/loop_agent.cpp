/*
 * Runs a fixed list of agents one after another on a background task and relays their events to
 * the caller through a pipe. For each turn, run builds the member's input from the loop's own
 * input plus the replies gathered so far, puts the loop's name in front of each event's path, and
 * keeps the member's last finished reply for those who follow. When a member interrupts,
 * encodeState wraps the member's state in the loop's; decodeResume later peels that layer off and
 * hands the inner state back to the same member. Progress lives in the locals of run and in that
 * state, never in the agent object.
 */
#include "platform/agentkit/prebuilt/loop_agent.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "platform/agentkit/prebuilt/builtin_texts.h"
#include "platform/agentkit/tasks.h"

namespace vantrel::platform::agentkit {
namespace {

struct Contribution {
  std::string agent;
  std::string content;
};

// The name is read once, at construction, so run and inputFor compare events and contributions
// against the same string.
struct Speaker {
  std::string name;
  Ptr<Agent> agent;
};

// Where a (resumed) run starts.
struct Position {
  // Zero-based, so an interrupt in the second round is stored as 1.
  int round = 0;
  // Index into members_; it applies only to the round the run starts in.
  size_t index = 0;
  std::vector<Contribution> contributions;
  // Set only on a resume, and consumed by the first member that runs.
  std::optional<ResumeInfo> child;
  // The loop's own input: a resume brings none, and the members after the
  // interrupted one still need it.
  std::vector<ChatMessage> input;
};

class LoopAgent final : public Agent, public std::enable_shared_from_this<LoopAgent> {
 public:
  LoopAgent(std::string name, std::string description, std::vector<Speaker> members, int rounds,
            std::string header_format)
      : name_(std::move(name)),
        description_(std::move(description)),
        members_(std::move(members)),
        rounds_(rounds),
        header_format_(std::move(header_format)) {}

  std::string Name(const Context&) const override { return name_; }
  std::string Description(const Context&) const override { return description_; }

  // Returns at once while the task does the work. The task holds a shared pointer to the agent, so
  // the caller may drop its own during the run.
  EventIterator Run(const Context& ctx, AgentInput input, RunOptions options) override {
    auto [iter, gen] = NewEventPipe();
    SpawnTask([self = shared_from_this(), ctx, input = std::move(input),
               options = std::move(options), gen]() {
      // An exception becomes an error event instead of escaping the task. The early returns of run
      // also come back here, so Close follows on each path.
      try {
        self->run(ctx, input, options, gen);
      } catch (const std::exception& e) {
        gen.Send(ErrorEvent(self->name_, Error(fmt::format("internal error: {}", e.what()))));
      } catch (...) {
        gen.Send(ErrorEvent(self->name_, Error("internal error: unknown exception")));
      }
      gen.Close();
    });
    return std::move(iter);
  }

 private:
  Result<Position> decodeResume(const ResumeInfo& resume) const {
    const json& s = resume.state;
    try {
      // The object test comes first because value() throws on any other JSON type. Missing keys
      // and wrong types further down throw as well and become the decode error below.
      if (!s.is_object() || s.value("loop", std::string()) != name_) {
        return Fail(fmt::format("checkpoint does not belong to agent {}", name_));
      }
      Position pos;
      pos.round = s.at("round").get<int>();
      pos.index = s.at("index").get<size_t>();
      for (const json& c : s.at("contributions")) {
        pos.contributions.push_back(
            {c.at("agent").get<std::string>(), c.at("content").get<std::string>()});
      }
      // The stored position must fit this loop as now configured: with 2 members and 3 rounds,
      // index 0 to 1 and round 0 to 2 pass. This keeps members_[i] in range when the checkpoint
      // was written by a longer loop.
      if (pos.round < 0 || pos.round >= rounds_ || pos.index >= members_.size()) {
        return Fail(fmt::format("loop state of {} is out of range", name_));
      }
      auto input = MessagesFromJSON(s.at("input"));
      if (!input) return FailWrap("decode loop state", std::move(input).error());
      pos.input = std::move(*input);
      pos.child = ResumeInfo{s.at("child"), resume.targets};
      return pos;
    } catch (const std::exception& e) {
      return Fail(fmt::format("decode loop state: {}", e.what()));
    }
  }

  json encodeState(int round, size_t index, const std::vector<Contribution>& contributions,
                   const std::vector<ChatMessage>& input, json child) const {
    json cs = json::array();
    for (const Contribution& c : contributions)
      cs.push_back({{"agent", c.agent}, {"content", c.content}});
    return json{{"loop", name_},  {"round", round},
                {"index", index}, {"contributions", std::move(cs)},
                {"input", input}, {"child", std::move(child)}};
  }

  // Replays the discussion from the viewpoint of one member. With input "topic" and contributions
  // alice: A1, bob: B1, alice gets "topic", her own A1 as an assistant message, then B1 as a user
  // message under bob's header. Members are told apart by name alone.
  std::vector<ChatMessage> inputFor(const std::vector<ChatMessage>& base, const std::string& me,
                                    const std::vector<Contribution>& contributions) const {
    std::vector<ChatMessage> out = base;
    for (const Contribution& c : contributions) {
      if (c.agent == me) {
        out.push_back(AssistantMessage(c.content));
      } else {
        out.push_back(
            UserMessage(fmt::format(fmt::runtime(header_format_), c.agent) + "\n" + c.content));
      }
    }
    return out;
  }

  void run(const Context& ctx, AgentInput input, const RunOptions& options,
           const EventGenerator& gen) {
    Position pos;
    if (options.resume) {
      auto decoded = decodeResume(*options.resume);
      if (!decoded) {
        gen.Send(ErrorEvent(name_, std::move(decoded).error()));
        return;
      }
      pos = std::move(*decoded);
      input.messages = std::move(pos.input);
    }
    std::vector<Contribution> contributions = std::move(pos.contributions);
    for (int round = pos.round; round < rounds_; ++round) {
      // Only the starting round begins at the saved index. Resuming three members at round 1,
      // index 1 runs members 1 and 2, then 0, 1 and 2 in round 2.
      for (size_t i = round == pos.round ? pos.index : 0; i < members_.size(); ++i) {
        // Checked before each member, so a cancellation between two turns is reported as the
        // loop's own error and the next member is not started.
        if (auto err = ctx.Err()) {
          gen.Send(ErrorEvent(name_, *err));
          return;
        }
        const Speaker& m = members_[i];
        AgentInput sub_input{inputFor(input.messages, m.name, contributions),
                             input.enable_streaming};
        RunOptions sub_options;
        // The saved state belongs to the interrupted member alone. The reset is needed because a
        // moved-from optional still counts as set, and the next member would otherwise be resumed
        // too.
        if (pos.child) {
          sub_options.resume = std::move(pos.child);
          pos.child.reset();
        }
        std::optional<std::string> said;
        bool stop = false;
        EventIterator events = m.agent->Run(ctx, std::move(sub_input), std::move(sub_options));
        while (auto next = events.Next()) {
          Ptr<RawAgentEvent> ev = std::move(*next);
          // Done before the size test below, which therefore counts the loop and the member: two
          // steps mean the member itself spoke.
          ev->run_path.insert(ev->run_path.begin(), RunStep{name_});
          // The member's own reply (not that of an agent it runs as a tool).
          bool own_reply = ev->agent_name == m.name && ev->output &&
                           ev->output->role == Role::Assistant && ev->run_path.size() == 2;
          ChatStream mine;
          // The event takes one copy to the reader; the loop needs the other to assemble the text
          // for later speakers.
          if (own_reply && ev->output->is_streaming) {
            auto copies = std::move(ev->output->stream).Copy(2, ctx, 1);
            ev->output->stream = std::move(copies[0]);
            mine = std::move(copies[1]);
          }
          if (ev->action) {
            if (ev->action->interrupted) {
              // The member's state becomes the child of the loop's state. The contributions stop
              // before this member, whose turn is run again on resume.
              InterruptInfo& info = *ev->action->interrupted;
              for (InterruptPoint& p : info.points) {
                p.address.insert(p.address.begin(), AddressSegment{"agent", name_});
              }
              info.state =
                  encodeState(round, i, contributions, input.messages, std::move(info.state));
            }
            // Only a flag, so events the member still sends after this one are relayed before the
            // loop ends.
            if (ev->action->interrupted || ev->action->exit || ev->action->break_loop) stop = true;
          }
          if (ev->error) stop = true;
          if (!gen.Send(ev)) return;  // nobody reads: dropping `events` stops the member
          if (own_reply) {
            Result<ChatMessage> reply = ev->output->is_streaming
                                            ? ConcatStream(std::move(mine))
                                            : Result<ChatMessage>(*ev->output->message);
            // A broken stream is retried by the member; a reply with calls is
            // not its final word.
            if (reply && reply->tool_calls.empty()) said = reply->content;
          }
        }
        // A stopped turn leaves no contribution, and neither does a member that said nothing.
        if (stop) return;
        if (said && !said->empty()) contributions.push_back({m.name, std::move(*said)});
      }
    }
  }

  std::string name_;
  std::string description_;
  std::vector<Speaker> members_;
  int rounds_;
  std::string header_format_;
};

}  // namespace

Result<Ptr<Agent>> NewLoopAgent(const Context& ctx, LoopAgentConfig config) {
  if (config.name.empty()) return Fail("loop agent name is required");
  if (config.sub_agents.empty()) return Fail("loop agent needs at least one sub-agent");
  std::vector<Speaker> members;
  for (size_t i = 0; i < config.sub_agents.size(); ++i) {
    // Tested before Name is called on the pointer; the message gives the zero-based position.
    if (!config.sub_agents[i]) return Fail(fmt::format("loop agent sub-agent {} is missing", i));
    members.push_back({config.sub_agents[i]->Name(ctx), config.sub_agents[i]});
  }
  int rounds = config.max_iterations > 0 ? config.max_iterations : kDefaultLoopRounds;
  // The header text is fixed here, so a later language switch does not change an existing loop.
  return std::make_shared<LoopAgent>(
      std::move(config.name), std::move(config.description), std::move(members), rounds,
      std::string(GetBuiltinText(BuiltinText::kLoopContributionHeader)));
}

}  // namespace vantrel::platform::agentkit

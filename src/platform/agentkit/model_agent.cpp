/*
 * Runs an agent that alternates model steps and tool calls until the model replies without tool
 * calls, or an error, an interrupt, a tool's request or the iteration limit ends the run. Run
 * starts a task and returns an event iterator at once; the loop in run does the work and keeps the
 * conversation in RunState. prepare gathers instruction, tools and model once per run, callModel
 * makes a model call with retries, and runCall runs one tool inside its wrappers. An interrupted
 * turn is sent out as a JSON checkpoint, and a resume decodes it and runs just the calls that have
 * no result yet. Tools reach the run through a scope in their context, which carries the exit and
 * break flags.
 */
#include "platform/agentkit/model_agent.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/agentkit/callbacks.h"
#include "platform/agentkit/scope.h"
#include "platform/agentkit/tasks.h"

namespace vantrel::platform::agentkit {

namespace {

// Where a checkpoint carries the text of an encoding failure. encodeState also looks for it in the
// states of interrupted calls, so the failure of a nested agent moves up to the outermost
// checkpoint.
constexpr const char* kEncodeErrorKey = "$encode_error";

// One interrupted call of the pending turn.
struct InterruptedCall {
  // Kept when the same call is interrupted again, so the point has one id across resumes.
  std::string point_id;
  AnyValue info;
  // Kept apart from the value, so that an empty state can be told from no state at all.
  bool has_state = false;
  AnyValue state;
  // Points raised inside the tool, with addresses relative to this call. run puts the agent and
  // call in front when it reports them.
  std::vector<InterruptPoint> children;
};

// A turn whose tool calls have not all completed (kept across an interrupt).
struct PendingTurn {
  // In the order of the model's reply, which is also the order in which results join the
  // conversation, whichever call finishes first.
  std::vector<MessageToolCall> calls;
  // An entry here means the call is done and will not run again. A call that completes after an
  // interrupt is moved out of interrupted, so an id is in at most one of the two maps.
  std::map<std::string, ChatMessage> results;  // by call id
  std::map<std::string, InterruptedCall> interrupted;
};

// What a checkpoint saves. While pending is set the next step runs tool calls; otherwise it is a
// model call.
struct RunState {
  AgentState state;
  int iterations = 0;
  std::optional<PendingTurn> pending;
};

// ---- checkpoint form ----------------------------------------------------

json encodeState(const std::string& agent, const RunState& rs, std::string& encode_error) {
  // A value that cannot be encoded does not stop the checkpoint: null, or an empty list for
  // children, takes its place. The first failure's text is kept in encode_error and stored with
  // the state.
  json j;
  j["kind"] = "model";
  j["agent"] = agent;
  j["messages"] = rs.state.messages;
  j["iterations"] = rs.iterations;
  if (rs.pending) {
    json p;
    p["calls"] = rs.pending->calls;
    // Starts as an object so that a turn without results is written as {} and not as null.
    json results = json::object();
    for (const auto& [id, m] : rs.pending->results) results[id] = m;
    p["results"] = std::move(results);
    json ints = json::object();
    for (const auto& [id, ic] : rs.pending->interrupted) {
      json e;
      e["point_id"] = ic.point_id;
      auto info = EncodeValue(ic.info);
      if (!info && encode_error.empty()) encode_error = info.error().Message();
      e["info"] = info ? *info : json(nullptr);
      e["has_state"] = ic.has_state;
      auto st = EncodeValue(ic.state);
      if (!st && encode_error.empty()) encode_error = st.error().Message();
      e["state"] = st ? *st : json(nullptr);
      // A member's state that could not be encoded spoils ours too.
      if (const json* inner = ic.state.Get<json>(); inner && inner->is_object() && inner->contains(kEncodeErrorKey) &&
                                                    encode_error.empty()) {
        encode_error = (*inner)[kEncodeErrorKey].get<std::string>();
      }
      auto children = EncodeInterruptPoints(ic.children);
      if (!children && encode_error.empty()) encode_error = children.error().Message();
      e["children"] = children ? *children : json::array();
      ints[id] = std::move(e);
    }
    p["interrupted"] = std::move(ints);
    j["pending"] = std::move(p);
  }
  if (!encode_error.empty()) j[kEncodeErrorKey] = encode_error;
  return j;
}

// The inverse of encodeState. Kind and agent name must both match, so an agent that was renamed
// cannot resume its older checkpoints.
Result<RunState> decodeState(const std::string& agent, const json& j) {
  if (!j.is_object() || j.value("kind", "") != "model" || j.value("agent", "") != agent) {
    return Fail(fmt::format("checkpoint does not belong to agent {}", agent));
  }
  RunState rs;
  // Bad input shows up in two ways: the decode helpers return errors, while the json accessors
  // throw on a wrong type. The catch turns the second into the first.
  try {
    ASSIGN_OR_RETURN(rs.state.messages, MessagesFromJSON(j.value("messages", json::array())));
    rs.iterations = j.value("iterations", 0);
    // A missing or null "pending" is valid and means that the resumed run begins with a model
    // step.
    if (auto it = j.find("pending"); it != j.end() && it->is_object()) {
      PendingTurn p;
      p.calls = it->value("calls", json::array()).get<std::vector<MessageToolCall>>();
      const json results = it->value("results", json::object());
      const json interrupted = it->value("interrupted", json::object());
      for (const auto& [id, m] : results.items()) {
        ASSIGN_OR_RETURN(p.results[id], MessageFromJSON(m));
      }
      for (const auto& [id, e] : interrupted.items()) {
        InterruptedCall ic;
        ic.point_id = e.value("point_id", "");
        ASSIGN_OR_RETURN(ic.info, DecodeValue(e.value("info", json(nullptr))));
        ic.has_state = e.value("has_state", false);
        ASSIGN_OR_RETURN(ic.state, DecodeValue(e.value("state", json(nullptr))));
        ASSIGN_OR_RETURN(ic.children, DecodeInterruptPoints(e.value("children", json::array())));
        p.interrupted[id] = std::move(ic);
      }
      rs.pending = std::move(p);
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("checkpoint of agent {}: {}", agent, e.what()));
  }
  return rs;
}

// ---- helpers ------------------------------------------------------------

ChatInputPart toInputPart(const ToolOutputPart& p) {
  // The text is copied for every kind of part, but a media item only into the field that matches
  // the type.
  ChatInputPart out;
  out.text = p.text;
  switch (p.type) {
    case ToolPartType::Text:
      out.type = PartType::Text;
      break;
    case ToolPartType::Image:
      out.type = PartType::ImageURL;
      out.image = p.image;
      break;
    case ToolPartType::Audio:
      out.type = PartType::AudioURL;
      out.audio = p.audio;
      break;
    case ToolPartType::Video:
      out.type = PartType::VideoURL;
      out.video = p.video;
      break;
    case ToolPartType::File:
      out.type = PartType::FileURL;
      out.file = p.file;
      break;
  }
  return out;
}

// Text-only parts become the content, other parts the message's input parts.
ChatMessage richToMessage(const ToolResult& r, const std::string& call_id, const std::string& name) {
  ChatMessage m = ToolMessage(ToolResultText(r), call_id, name);
  // Text parts are skipped because the content was already made from the result's text above.
  for (const auto& p : r.parts) {
    if (p.type != ToolPartType::Text) m.user_input_multi_content.push_back(toInputPart(p));
  }
  return m;
}

// Doubles from one second up to eight: attempts 1, 2, 3 and 4 wait 1000, 2000, 4000 and 8000 ms,
// and later ones stay at 8000. The loop stops at the cap, so a large attempt number cannot
// overflow.
std::chrono::milliseconds defaultBackoff(int attempt) {
  int64_t ms = 1000;
  for (int i = 1; i < attempt && ms < 8000; ++i) ms *= 2;
  return std::chrono::milliseconds(std::min<int64_t>(ms, 8000));
}

// The verdict on a streamed try that failed, which the shown copy of its
// stream waits for before it ends: whether the try is retried is decided on
// the agent's thread, after the failure reached both copies.
struct AttemptEnd {
  std::mutex mu;
  // The _any variant is needed because a wait here can also be ended by a context's stop token.
  std::condition_variable_any cv;
  // Null until settled. Only the address is stored, so the kind must outlive this object.
  const ErrorKind* verdict = nullptr;

  // The first verdict wins. callModel relies on this: after it has settled a try as retried, the
  // guard that settles it as failed on scope exit changes nothing.
  void Settle(const ErrorKind& kind) {
    std::lock_guard lock(mu);
    if (verdict) return;
    verdict = &kind;
    cv.notify_all();
  }
};

// The shown copy of a try's stream: items pass at once, the failure comes
// marked with the verdict, so a try that is retried never shows as a failure.
class ShownAttemptSource final : public detail::StreamSource<ChatMessage> {
 public:
  ShownAttemptSource(ChatStream in, std::shared_ptr<AttemptEnd> end)
      : in_(std::move(in)), end_(std::move(end)) {}
  Result<std::optional<ChatMessage>> Recv() override { return read(nullptr, nullptr); }
  Result<std::optional<ChatMessage>> RecvWhile(const Context& ctx, bool& gave_up) override {
    return read(&ctx, &gave_up);
  }
  void Close() override {
    failure_.reset();
    in_.Close();
  }

 private:
  // Works in two stages: read from in_ until it fails, then hold the failure until the verdict is
  // known. A call that finds failure_ set goes straight to the second stage, which is how a read
  // that gave up there can be repeated. call and gave_up are both null or both set.
  Result<std::optional<ChatMessage>> read(const Context* call, bool* gave_up) {
    if (!failure_) {
      auto r = call ? in_.Recv(*call, gave_up) : in_.Recv();
      // Items, the normal end and a read that gave up go out unchanged; only a failure of the
      // stream itself has to wait for a verdict.
      if (r || (gave_up && *gave_up)) return r;
      failure_ = std::move(r).error();
    }
    std::unique_lock lock(end_->mu);
    auto settled = [&] { return end_->verdict != nullptr; };
    if (!call) {
      // Without a context nothing but the verdict ends this wait, so whoever made the AttemptEnd
      // must settle it on every path.
      end_->cv.wait(lock, settled);
    } else if (!end_->cv.wait(lock, call->StopToken(), settled)) {
      // The failure stays for the next read.
      *gave_up = true;
      // The stop can be seen without the context having an error to give; a general cancel error
      // then stands in.
      auto err = call->Err();
      return tl::unexpected<Error>(err ? *err : CanceledError());
    }
    // Copied out first, because the next line moves the failure, and the order in which call
    // arguments are evaluated is not fixed.
    std::string text = failure_->Message();
    Error marked = Error::WrapAs(std::move(text), std::move(*failure_)).WithKind(*end_->verdict);
    // The failure is handed out once; a later read asks in_ again.
    failure_.reset();
    return tl::unexpected<Error>(std::move(marked));
  }

  ChatStream in_;
  std::shared_ptr<AttemptEnd> end_;
  std::optional<Error> failure_;
};

// The outcome of one tool call. When runCall returns, exactly one of message, error and
// interrupted is set, and signal has meaning only with interrupted.
struct CallResult {
  std::optional<ChatMessage> message;
  std::optional<Error> error;
  bool interrupted = false;
  detail::InterruptSignal signal;
  bool fatal_unknown = false;  // "tool %s not found": ends the run unwrapped
  bool streamed = false;       // already shown to the caller as a stream
};

// ---- the agent ----------------------------------------------------------

class ModelAgent final : public Agent, public std::enable_shared_from_this<ModelAgent> {
 public:
  // A zero or negative limit means the default, not an agent without steps.
  explicit ModelAgent(ModelAgentConfig cfg) : cfg_(std::move(cfg)) {
    if (cfg_.max_iterations <= 0) cfg_.max_iterations = kDefaultMaxIterations;
  }

  std::string Name(const Context&) const override { return cfg_.name; }
  std::string Description(const Context&) const override { return cfg_.description; }

  EventIterator Run(const Context& ctx, AgentInput input, RunOptions options) override {
    auto [it, gen] = NewEventPipe();
    // The task shares ownership, so the agent lives until its run ends even if the caller drops it
    // first. This needs the agent to be owned by a shared_ptr, which NewModelAgent sees to.
    auto self = shared_from_this();
    SpawnTask([self, ctx, input = std::move(input), options = std::move(options), gen]() mutable {
      // An exception must not leave the task. It becomes an error event, and the Close below runs
      // either way, so the reader always gets an end.
      try {
        self->run(ctx, std::move(input), std::move(options), gen);
      } catch (const std::exception& e) {
        gen.Send(ErrorEvent(self->cfg_.name, Errorf("internal error: {}", e.what())));
      } catch (...) {
        gen.Send(ErrorEvent(self->cfg_.name, Error("internal error: unknown exception")));
      }
      gen.Close();
    });
    return std::move(it);
  }

 private:
  // What one run needs, built anew for each run so that hooks can change it without touching the
  // configuration.
  struct Prepared {
    Context ctx;
    std::string instruction;
    std::map<std::string, Ptr<Tool>> tools;
    // Holds the same tools as the map, in the order they were found. This is the list the model is
    // bound to.
    std::vector<ToolInfo> infos;
    Ptr<ToolChatModel> model;
  };

  void emitError(const EventGenerator& gen, Error e) const { gen.Send(ErrorEvent(cfg_.name, std::move(e))); }

  // Ends the run when ctx is done or nobody listens any more.
  bool stopped(const Context& ctx, const EventGenerator& gen) const {
    // A done context is reported as an error event, a listener that left ends the run silently. In
    // both cases the caller just returns and sends nothing more.
    if (auto err = ctx.Err()) {
      emitError(gen, *err);
      return true;
    }
    return gen.Detached();
  }

  // The order matters: configured values first, then the additions of the model_call_hooks, then
  // BeforeAgent, which can still change instruction and tools. Only then are tool names resolved
  // and the model bound and wrapped.
  Result<Prepared> prepare(const Context& ctx, bool resuming) const {
    Prepared p;
    p.ctx = ctx;
    AgentRunContext rc;
    rc.instruction = cfg_.instruction;
    rc.tools = cfg_.tools.tools;
    rc.resuming = resuming;
    for (const auto& mch : cfg_.model_call_hooks) {
      if (!mch.additional_instruction.empty()) {
        // Added instructions are separated by a blank line, but an empty start does not leave a
        // blank line in front.
        rc.instruction = rc.instruction.empty() ? mch.additional_instruction
                                                : rc.instruction + "\n\n" + mch.additional_instruction;
      }
      rc.tools.insert(rc.tools.end(), mch.additional_tools.begin(), mch.additional_tools.end());
    }
    for (const auto& h : cfg_.hooks) {
      if (h) TRY(h->BeforeAgent(p.ctx, rc));
    }
    p.instruction = rc.instruction;
    for (const auto& t : rc.tools) {
      if (!t) continue;
      ASSIGN_OR_RETURN(Ptr<ToolInfo> info, t->Info(p.ctx));
      if (!info) continue;
      // Configured tools come first in the list, so an added tool of the same name does not
      // replace one unless a hook reorders them.
      if (p.tools.count(info->name)) continue;  // the first of a name wins
      p.tools[info->name] = t;
      p.infos.push_back(*info);
    }
    p.model = cfg_.model;
    // Without tools the configured model is used unbound. Otherwise WithTools gives a new model,
    // and the one in cfg_, shared by all runs of this agent, stays as it is.
    if (!p.infos.empty()) {
      auto bound = p.model->WithTools(p.infos);
      if (!bound) return FailWrap("bind tools", std::move(bound).error());
      p.model = *bound;
    }
    // Wrapping goes from last to first, so with hooks A and B, B wraps the model and A wraps B:
    // the first hook is outermost and sees a call first.
    for (auto it = cfg_.hooks.rbegin(); it != cfg_.hooks.rend(); ++it) {
      if (!*it) continue;
      ASSIGN_OR_RETURN(p.model, (*it)->WrapModel(p.ctx, p.model));
      if (!p.model) return Fail("a hook returned no model");
    }
    return p;
  }

  // One model call (Generate or Stream), reported to the callback handlers
  // under this agent's name when the model does not do so itself.
  Result<ChatMessage> callOnce(const Context& ctx, const Prepared& p,
                               const std::vector<ChatMessage>& input, bool streaming,
                               const EventGenerator& gen,
                               const std::shared_ptr<AttemptEnd>& end) const {
    ModelCallOptions opts;
    const bool observe = !p.model->IsCallbacksEnabled();
    const Context named =
        observe ? EnsureRunInfo(ctx, RunInfo{cfg_.name, p.model->GetType(), "ChatModel"}) : ctx;
    if (!streaming) {
      auto generate = [&](const Context& c) { return p.model->Generate(c, input, opts); };
      if (!observe) return generate(ctx);
      return ObserveGenerate(named, *p.model, input, opts, generate);
    }
    auto open = [&](const Context& c) { return p.model->Stream(c, input, opts); };
    auto s = observe ? ObserveStream(named, *p.model, input, opts, open) : open(ctx);
    if (!s) return tl::unexpected<Error>(std::move(s).error());
    ChatStream stream = std::move(*s);
    // One copy goes to the listener and the other is merged here. The merging copy follows, so
    // chunks reach the listener as they come, and a listener that closes or ignores its copy does
    // not stall the merge.
    auto copies = std::move(stream).Copy(2, ctx, 1);
    ChatStream shown(std::make_unique<ShownAttemptSource>(std::move(copies[0]), end));
    // Sent before the merge, which blocks until the stream ends; sent later, the listener would
    // get nothing while the model is still answering.
    gen.Send(StreamEvent(cfg_.name, std::move(shown), Role::Assistant));
    return ConcatStream(std::move(copies[1]));
  }

  Result<ChatMessage> callModel(const Context& ctx, const Prepared& p, const std::vector<ChatMessage>& input,
                                bool streaming, const EventGenerator& gen) const {
    // Counts the tries that failed, so it is 1 at the first decision about a retry.
    int attempt = 0;
    for (;;) {
      // Each try has its own shown stream and therefore needs its own verdict.
      auto end = std::make_shared<AttemptEnd>();
      // A try that leaves here failed ends its shown stream as the call's failure.
      struct Last {
        AttemptEnd& end;
        // Runs on every way out of this pass, exceptions included. Without it, a listener that
        // reads the failed stream would wait for a verdict that never comes. After a successful
        // try nobody waits, so settling is harmless.
        ~Last() { end.Settle(kFailedCall); }
      } last{*end};
      auto r = callOnce(ctx, p, input, streaming, gen, end);
      if (r) return r;
      // Checked before the retry rules: a try that failed while the run was being cancelled is not
      // repeated, and the caller gets the context's error.
      if (auto err = ctx.Err()) return tl::unexpected<Error>(*err);
      ++attempt;
      // With max_retries = 2 the first and second failure may be retried and the third is
      // returned, so there are at most three tries.
      if (!cfg_.retry || attempt > cfg_.retry->max_retries || !cfg_.retry->decide) return r;
      ModelCallOptions opts;
      // Holds pointers to locals of this pass, so it is valid only during the call to decide.
      RetryContext rc{attempt, &input, &opts, nullptr, &r.error()};
      auto reason = cfg_.retry->decide(ctx, rc);
      if (!reason) return r;
      // Done before the wait, so the listener learns at once that this stream is being retried,
      // and before the guard above would mark it as failed.
      end->Settle(kRetriedCall);
      auto wait = cfg_.retry->backoff ? cfg_.retry->backoff(attempt) : defaultBackoff(attempt);
      // A sleep cut short means the context is done, so its error is returned instead of starting
      // another try.
      if (!ctx.SleepFor(wait)) return tl::unexpected<Error>(*ctx.Err());
    }
  }

  // The call of one tool, wrapped outside in: hook slots, ModelCallHooks
  // wrappers, configured wrappers, the tool.
  CallResult runCall(const Prepared& p, const MessageToolCall& call, std::shared_ptr<detail::ToolCallScope> scope,
                     bool streaming, const EventGenerator& gen) const {
    // The four tool kinds are tried in a fixed order, and a tool that implements several runs as
    // the first that matches. Each branch makes an endpoint for the tool, wraps it, calls it and
    // turns the outcome into a CallResult.
    CallResult out;
    const std::string& name = call.function.name;
    const std::string& args = call.function.arguments;
    // The tool gets its scope through this context; RequestExit and RequestBreakLoop look for it
    // there too.
    Context tctx = p.ctx.WithValue(detail::kToolCallScopeKey, scope);
    ToolContext tc{name, call.id};

    auto it = p.tools.find(name);
    if (it == p.tools.end()) {
      // With a handler, the text it returns becomes the tool's result and the model can go on.
      // Without one, a call to an unknown tool ends the run.
      if (!cfg_.tools.unknown_tools_handler) {
        out.error = Errorf("tool {} not found", name);
        out.fatal_unknown = true;
        return out;
      }
      auto r = cfg_.tools.unknown_tools_handler(tctx, name, args);
      if (!r) {
        out.error = std::move(r).error();
      } else {
        out.message = ToolMessage(std::move(*r), call.id, name);
      }
      return out;
    }
    Ptr<Tool> tool = it->second;
    // A tool reports an interrupt as an error, with the details left in scope->signal. They are
    // moved out under the scope's lock. An interrupt error without a stored signal counts as an
    // ordinary error.
    auto finishError = [&](Error e) {
      if (IsInterruptSignal(e)) {
        std::lock_guard lock(scope->mu);
        if (scope->signal) {
          out.interrupted = true;
          out.signal = std::move(*scope->signal);
          scope->signal.reset();
          return;
        }
      }
      out.error = std::move(e);
    };

    if (auto inv = std::dynamic_pointer_cast<InvokableTool>(tool)) {
      InvokableEndpoint e = [inv](const Context& c, const std::string& a, const ToolOptions& o) {
        return inv->InvokableRun(c, a, o);
      };
      // Each list is applied from last to first, so its first entry ends up outermost. With
      // wrappers w1 and w2 and a hook h1, a call goes through h1, then w1, then w2, then the tool.
      for (auto w = cfg_.tools.wrappers.rbegin(); w != cfg_.tools.wrappers.rend(); ++w)
        if (w->invokable) e = w->invokable(e, tc);
      for (auto m = cfg_.model_call_hooks.rbegin(); m != cfg_.model_call_hooks.rend(); ++m)
        if (m->wrap_tool_call.invokable) e = m->wrap_tool_call.invokable(e, tc);
      for (auto h = cfg_.hooks.rbegin(); h != cfg_.hooks.rend(); ++h) {
        if (!*h) continue;
        // Unlike the wrappers above, a hook can refuse. Its error becomes the error of this call
        // and the tool does not run.
        auto wrapped = (*h)->WrapInvokableToolCall(p.ctx, e, tc);
        if (!wrapped) {
          out.error = std::move(wrapped).error();
          return out;
        }
        e = std::move(*wrapped);
      }
      auto r = e(tctx, args, ToolOptions{});
      if (r.error) {
        finishError(std::move(*r.error));
      } else {
        out.message = ToolMessage(std::move(r.output), call.id, name);
      }
      return out;
    }
    if (auto inv = std::dynamic_pointer_cast<EnhancedInvokableTool>(tool)) {
      EnhancedInvokableEndpoint e = [inv](const Context& c, const ToolArgument& a, const ToolOptions& o) {
        return inv->EnhancedInvokableRun(c, a, o);
      };
      for (auto w = cfg_.tools.wrappers.rbegin(); w != cfg_.tools.wrappers.rend(); ++w)
        if (w->enhanced_invokable) e = w->enhanced_invokable(e, tc);
      for (auto m = cfg_.model_call_hooks.rbegin(); m != cfg_.model_call_hooks.rend(); ++m)
        if (m->wrap_tool_call.enhanced_invokable) e = m->wrap_tool_call.enhanced_invokable(e, tc);
      for (auto h = cfg_.hooks.rbegin(); h != cfg_.hooks.rend(); ++h) {
        if (!*h) continue;
        auto wrapped = (*h)->WrapEnhancedInvokableToolCall(p.ctx, e, tc);
        if (!wrapped) {
          out.error = std::move(wrapped).error();
          return out;
        }
        e = std::move(*wrapped);
      }
      // The arguments are the same JSON text as for a plain tool, just held in a ToolArgument.
      auto r = e(tctx, ToolArgument{args}, ToolOptions{});
      if (r.error) {
        finishError(std::move(*r.error));
      } else {
        out.message = richToMessage(r.output, call.id, name);
      }
      return out;
    }
    if (auto st = std::dynamic_pointer_cast<StreamableTool>(tool)) {
      StreamableEndpoint e = [st](const Context& c, const std::string& a, const ToolOptions& o) {
        return st->StreamableRun(c, a, o);
      };
      for (auto w = cfg_.tools.wrappers.rbegin(); w != cfg_.tools.wrappers.rend(); ++w)
        if (w->streamable) e = w->streamable(e, tc);
      for (auto m = cfg_.model_call_hooks.rbegin(); m != cfg_.model_call_hooks.rend(); ++m)
        if (m->wrap_tool_call.streamable) e = m->wrap_tool_call.streamable(e, tc);
      for (auto h = cfg_.hooks.rbegin(); h != cfg_.hooks.rend(); ++h) {
        if (!*h) continue;
        auto wrapped = (*h)->WrapStreamableToolCall(p.ctx, e, tc);
        if (!wrapped) {
          out.error = std::move(wrapped).error();
          return out;
        }
        e = std::move(*wrapped);
      }
      auto r = e(tctx, args, ToolOptions{});
      if (!r) {
        finishError(std::move(r).error());
        return out;
      }
      StreamReader<std::string> s = std::move(*r);
      if (streaming) {
        // As with the model's stream, the listener's copy leads and the copy read here follows.
        // The listener gets every chunk as a tool message with this call's id.
        auto copies = std::move(s).Copy(2, tctx, 1);
        std::string id = call.id;
        gen.Send(StreamEvent(cfg_.name,
                             ConvertStream<std::string, ChatMessage>(
                                 std::move(copies[0]),
                                 [id, name](std::string chunk) -> Result<std::optional<ChatMessage>> {
                                   return std::optional<ChatMessage>(ToolMessage(std::move(chunk), id, name));
                                 }),
                             Role::Tool, name));
        // From here on s is the second copy, so the loop below is the same with and without
        // streaming.
        s = std::move(copies[1]);
      }
      std::string text;
      for (;;) {
        auto c = s.Recv();
        if (!c) {
          // A stream can fail or be interrupted midway. The text gathered so far is then dropped,
          // and the call gets no message.
          finishError(std::move(c).error());
          return out;
        }
        if (!*c) break;
        text += **c;
      }
      out.message = ToolMessage(std::move(text), call.id, name);
      // Tells run not to send the full text as a message after its chunks were shown.
      out.streamed = streaming;
      return out;
    }
    if (auto st = std::dynamic_pointer_cast<EnhancedStreamableTool>(tool)) {
      EnhancedStreamableEndpoint e = [st](const Context& c, const ToolArgument& a, const ToolOptions& o) {
        return st->EnhancedStreamableRun(c, a, o);
      };
      for (auto w = cfg_.tools.wrappers.rbegin(); w != cfg_.tools.wrappers.rend(); ++w)
        if (w->enhanced_streamable) e = w->enhanced_streamable(e, tc);
      for (auto m = cfg_.model_call_hooks.rbegin(); m != cfg_.model_call_hooks.rend(); ++m)
        if (m->wrap_tool_call.enhanced_streamable) e = m->wrap_tool_call.enhanced_streamable(e, tc);
      for (auto h = cfg_.hooks.rbegin(); h != cfg_.hooks.rend(); ++h) {
        if (!*h) continue;
        auto wrapped = (*h)->WrapEnhancedStreamableToolCall(p.ctx, e, tc);
        if (!wrapped) {
          out.error = std::move(wrapped).error();
          return out;
        }
        e = std::move(*wrapped);
      }
      auto r = e(tctx, ToolArgument{args}, ToolOptions{});
      if (!r) {
        finishError(std::move(r).error());
        return out;
      }
      // This kind is gathered completely even in a streaming run. streamed stays false, so run
      // shows the result as one message.
      ToolResult all;
      for (;;) {
        auto c = r->Recv();
        if (!c) {
          finishError(std::move(c).error());
          return out;
        }
        if (!*c) break;
        for (auto& part : (*c)->parts) all.parts.push_back(std::move(part));
      }
      out.message = richToMessage(all, call.id, name);
      return out;
    }
    // The tool matches none of the four interfaces above.
    out.error = Errorf("tool {} has no endpoint", name);
    return out;
  }

  // Each pass of the loop does a model step, unless a turn is still pending, and then the tool
  // calls of that turn. A resumed run may start with a pending turn and so go straight to its
  // tools.
  void run(const Context& ctx, AgentInput input, RunOptions options, const EventGenerator& gen) const {
    const bool resuming = options.resume.has_value();
    if (stopped(ctx, gen)) return;
    auto prepared = prepare(ctx, resuming);
    if (!prepared) return emitError(gen, std::move(prepared).error());
    Prepared& p = *prepared;

    RunState rs;
    Ptr<const ResumeTargets> targets;
    // On a resume the conversation comes from the checkpoint and input.messages is not used.
    if (resuming) {
      auto decoded = decodeState(cfg_.name, options.resume->state);
      if (!decoded) return emitError(gen, std::move(decoded).error());
      rs = std::move(*decoded);
      targets = options.resume->targets;
    } else {
      rs.state.messages = std::move(input.messages);
    }
    // Still valid here, as only the messages member of input may have been moved from.
    const bool streaming = input.enable_streaming;
    // One set of flags for the whole run, shared by the scopes of all its calls, so any tool can
    // ask for the end.
    auto flags = std::make_shared<detail::TurnFlags>();

    for (;;) {
      if (stopped(ctx, gen)) return;
      if (!rs.pending) {
        // ---- model step
        if (rs.iterations >= cfg_.max_iterations) {
          return emitError(gen, Errorf("exceeded max iterations ({})", cfg_.max_iterations));
        }
        // Counted before the call and saved in checkpoints, so a resume does not start the count
        // again. With a limit of 2, two model steps run and the third is refused above.
        ++rs.iterations;
        ModelCallContext mc{cfg_.name, p.infos, rs.iterations};
        for (const auto& h : cfg_.hooks) {
          if (!h) continue;
          if (auto st = h->BeforeModelRewriteState(p.ctx, rs.state, mc); !st) return emitError(gen, st.error());
        }
        // A copy for this request alone: the system instruction and whatever before_model changes
        // go to the model but never into the stored conversation.
        AgentState call;
        if (!p.instruction.empty()) call.messages.push_back(SystemMessage(p.instruction));
        call.messages.insert(call.messages.end(), rs.state.messages.begin(), rs.state.messages.end());
        for (const auto& mch : cfg_.model_call_hooks) {
          if (!mch.before_model) continue;
          if (auto st = mch.before_model(p.ctx, call); !st) return emitError(gen, st.error());
        }
        if (stopped(ctx, gen)) return;
        auto reply = callModel(p.ctx, p, call.messages, streaming, gen);
        if (!reply) {
          // If the run was cancelled meanwhile, the cancel is reported and not the failure it
          // probably caused in the model.
          if (auto err = ctx.Err()) return emitError(gen, *err);
          return emitError(gen, std::move(reply).error());
        }
        if (reply->role == Role::Unset) reply->role = Role::Assistant;
        // Results and interrupts are kept by call id, so calls without one get a generated id.
        for (auto& c : reply->tool_calls) {
          if (c.id.empty()) c.id = "call_" + detail::NewUUID();
        }
        rs.state.messages.push_back(std::move(*reply));
        for (const auto& h : cfg_.hooks) {
          if (!h) continue;
          if (auto st = h->AfterModelRewriteState(p.ctx, rs.state, mc); !st) return emitError(gen, st.error());
        }
        for (const auto& mch : cfg_.model_call_hooks) {
          if (!mch.after_model) continue;
          if (auto st = mch.after_model(p.ctx, rs.state); !st) return emitError(gen, st.error());
        }
        if (rs.state.messages.empty()) return emitError(gen, Error("a hook removed the model's reply"));
        // Read back from the state and not from the reply, because the hooks above may have
        // rewritten it. Their version is what is acted on.
        const ChatMessage& last = rs.state.messages.back();
        // In a streaming run callOnce has already shown the reply as a stream.
        if (!streaming) gen.Send(MessageEvent(cfg_.name, last));
        if (last.role != Role::Assistant || last.tool_calls.empty()) {
          for (const auto& h : cfg_.hooks) {
            if (!h) continue;
            if (auto st = h->AfterAgent(p.ctx, rs.state); !st) return emitError(gen, st.error());
          }
          return;
        }
        PendingTurn turn;
        turn.calls = last.tool_calls;
        // A hook may have put in calls without ids, so missing ones are filled in again for the
        // turn.
        for (auto& c : turn.calls) {
          if (c.id.empty()) c.id = "call_" + detail::NewUUID();
        }
        rs.pending = std::move(turn);
        // A run given up on while the model replied runs none of its calls.
        if (stopped(ctx, gen)) return;
      }

      // ---- tool calls
      PendingTurn& turn = *rs.pending;
      // The calls without a result: all of them in a new turn. After a resume with calls 0, 1 and
      // 2 and a saved result for 1, it is {0, 2}.
      std::vector<size_t> todo;
      for (size_t i = 0; i < turn.calls.size(); ++i) {
        if (!turn.results.count(turn.calls[i].id)) todo.push_back(i);
      }
      // Has a slot for each call, so tasks running side by side write to different elements and
      // need no lock.
      std::vector<CallResult> results(turn.calls.size());
      std::vector<std::shared_ptr<detail::ToolCallScope>> scopes(turn.calls.size());
      for (size_t i : todo) {
        auto scope = std::make_shared<detail::ToolCallScope>();
        const auto& call = turn.calls[i];
        scope->call_id = call.id;
        scope->tool_name = call.function.name;
        scope->agent_name = cfg_.name;
        scope->enable_streaming = streaming;
        scope->flags = flags;
        if (cfg_.tools.emit_internal_events) {
          std::string me = cfg_.name;
          scope->emit = [gen, me](Ptr<RawAgentEvent> ev) {
            // Puts this agent in front of the nested event's path: an event from agent b inside
            // agent a changes from [b] to [a, b].
            ev->run_path.insert(ev->run_path.begin(), RunStep{me});
            return gen.Send(std::move(ev));
          };
        }
        // A call that was interrupted before runs again from the start, and its scope hands back
        // what it left then, along with the targets of this resume.
        if (auto ic = turn.interrupted.find(call.id); ic != turn.interrupted.end()) {
          scope->was_interrupted = true;
          scope->has_state = ic->second.has_state;
          scope->state = ic->second.state;
          scope->point_id = ic->second.point_id;
          scope->previous_info = ic->second.info;
          scope->targets = targets;
        }
        scopes[i] = std::move(scope);
      }
      // Whatever a tool throws is its call's error, so the turn always ends.
      auto runOne = [&](size_t i) {
        try {
          results[i] = runCall(p, turn.calls[i], scopes[i], streaming, gen);
        } catch (const std::exception& e) {
          results[i] = CallResult{};
          results[i].error = Errorf("internal error: {}", e.what());
        } catch (...) {
          results[i] = CallResult{};
          results[i].error = Error("internal error: unknown exception");
        }
        // Sent as soon as the call is done, so the events of parallel calls may come in another
        // order than the calls. The conversation itself keeps the call order.
        const CallResult& r = results[i];
        if (r.message && !r.interrupted && !r.error) {
          // Streamed results were already shown as a stream.
          if (!r.streamed) gen.Send(MessageEvent(cfg_.name, *r.message));
        }
      };
      // A single call runs on this thread and needs no task.
      if (todo.size() == 1) {
        runOne(todo[0]);
      } else if (!todo.empty()) {
        // The tasks use these locals by reference, so this block must not be left before the last
        // task has counted down.
        std::mutex mu;
        std::condition_variable cv;
        size_t left = todo.size();
        for (size_t i : todo) {
          SpawnTask([&, i] {
            runOne(i);
            std::lock_guard lock(mu);
            // Notified with the lock held: the waiter needs the lock to see zero, so it cannot
            // leave and destroy cv before notify_all has returned.
            if (--left == 0) cv.notify_all();
          });
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return left == 0; });
      }
      // A cancel outranks what the tools reported, since their errors may just follow from it.
      if (auto err = ctx.Err()) return emitError(gen, *err);

      // The first plain error in call order ends the run.
      for (size_t i : todo) {
        // Errors are looked at before interrupts. If one call fails and another is interrupted,
        // the run ends with the error and no checkpoint is sent.
        auto& r = results[i];
        if (!r.error) continue;
        if (r.fatal_unknown) return emitError(gen, *r.error);
        const std::string& name = turn.calls[i].function.name;
        return emitError(gen, Error::Wrap(fmt::format("failed to run tool {}", name), *r.error));
      }
      // Keep what completed, so a resume re-runs only the interrupted calls.
      bool any_interrupt = false;
      for (size_t i : todo) {
        auto& r = results[i];
        const auto& id = turn.calls[i].id;
        if (r.interrupted) {
          any_interrupt = true;
          InterruptedCall ic;
          auto prev = turn.interrupted.find(id);
          ic.point_id = prev != turn.interrupted.end() ? prev->second.point_id : detail::NewUUID();
          ic.info = r.signal.info;
          // A tool interrupted again without new info keeps the info of its earlier interrupt.
          if (!ic.info.has_value() && prev != turn.interrupted.end()) ic.info = prev->second.info;
          ic.has_state = r.signal.has_state;
          ic.state = r.signal.state;
          ic.children = std::move(r.signal.children);
          turn.interrupted[id] = std::move(ic);
        } else if (r.message) {
          turn.results[id] = std::move(*r.message);
          // Needed after a resume: an entry left here would be reported as an open interrupt
          // below.
          turn.interrupted.erase(id);
        }
      }
      if (any_interrupt) {
        AgentAction action;
        InterruptInfo info;
        // Walks the calls and not the map, so the points come out in the order of the calls.
        for (const auto& call : turn.calls) {
          auto ic = turn.interrupted.find(call.id);
          if (ic == turn.interrupted.end()) continue;
          InterruptPoint pt;
          pt.id = ic->second.point_id;
          pt.address = {{"agent", cfg_.name}, {"tool", call.id}};
          pt.info = ic->second.info;
          // With children, the cause lies in them and this point only leads there.
          pt.is_root_cause = ic->second.children.empty();
          info.points.push_back(pt);
          // A copy on purpose: the full address goes into the event, while the stored child keeps
          // its relative one. With agent a and call c1, a child at {agent b}, {tool c2} is
          // reported at {agent a}, {tool c1}, {agent b}, {tool c2}.
          for (auto child : ic->second.children) {
            std::vector<AddressSegment> addr = pt.address;
            addr.insert(addr.end(), child.address.begin(), child.address.end());
            child.address = std::move(addr);
            // A child without a parent hangs under this call's point; deeper ones already name
            // theirs.
            if (child.parent_id.empty()) child.parent_id = pt.id;
            info.points.push_back(std::move(child));
          }
        }
        std::string encode_error;
        // rs still holds the pending turn with its finished results, and that is what lets a
        // resume skip them.
        info.state = encodeState(cfg_.name, rs, encode_error);
        action.interrupted = std::move(info);
        gen.Send(ActionEvent(cfg_.name, std::move(action)));
        return;
      }
      // Every call has a result by now, since an error or an interrupt would have returned above.
      for (const auto& call : turn.calls) rs.state.messages.push_back(turn.results[call.id]);
      // Lets the next pass start with a model step that sees the new tool results.
      rs.pending.reset();
      // Looked at after all calls of the turn are done and stored. If both flags are set, exit
      // wins.
      if (flags->exit.load()) {
        AgentAction a;
        a.exit = true;
        gen.Send(ActionEvent(cfg_.name, std::move(a)));
        return;
      }
      if (flags->break_loop.load()) {
        AgentAction a;
        a.break_loop = true;
        gen.Send(ActionEvent(cfg_.name, std::move(a)));
        return;
      }
    }
  }

  ModelAgentConfig cfg_;
};

}  // namespace

// Both checks fail early, because the run uses the name in its events and checkpoints and the
// model without a null check. make_shared gives the agent the shared ownership that Run needs.
Result<Ptr<Agent>> NewModelAgent(const Context&, ModelAgentConfig config) {
  if (config.name.empty()) return Fail(kInvalidArgument, "agent name is required");
  if (!config.model) return Fail(kInvalidArgument, "model is required");
  return Ptr<Agent>(std::make_shared<ModelAgent>(std::move(config)));
}

// Just sets a flag: the other calls of the turn still finish, and the run ends afterwards. With a
// context that carries no tool scope or flags it does nothing.
void RequestExit(const Context& tool_ctx) {
  if (auto* s = detail::ScopeOf(tool_ctx); s && s->flags) s->flags->exit = true;
}

// Works like RequestExit, but the final event carries break_loop instead of exit.
void RequestBreakLoop(const Context& tool_ctx) {
  if (auto* s = detail::ScopeOf(tool_ctx); s && s->flags) s->flags->break_loop = true;
}

}  // namespace vantrel::platform::agentkit

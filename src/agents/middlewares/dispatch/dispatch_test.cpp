/*
 * Checks batch dispatch at three levels: through a built agent and the engine, by calling
 * executeTasks directly, and on the progress queue and operation log alone. In the engine tests a
 * scripted parent model issues the dispatch call, an interrupt handler answers the approval
 * question, and SubModel plays the sub-agents, choosing its reply by the task text. The tests then
 * read the tool result back from the inputs the parent model received, and the concurrency and
 * binding figures from the state that the SubModel copies share. The direct tests replace the
 * question with an auto-approving registry in the context.
 */
#include "agents/middlewares/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "agents/common/builder.h"
#include "agents/middlewares/dispatch/internal.h"
#include "common/appdir.h"
#include "common/fs.h"
#include "common/retry_rule.h"
#include "platform/agentkit/retry/retry.h"
#include "common/text.h"
#include "engine/engine.h"
#include "platform/agentkit/model_agent.h"
#include "platform/agentkit/runner.h"
#include "providers/copilot/initiator.h"
#include "qlevent/event.h"
#include "testing/scripted_model.h"
#include "tools/approval/approval.h"
#include "tools/command/security.h"
#include "tools/registry.h"
#include "testing/temp_dir.h"

namespace vantrel::agents::middlewares::dispatch {
namespace {

namespace ts = vantrel::testing;
using namespace std::chrono_literals;

// The sub-agents' model: answers by the task description, so that parallel
// sub-agents get their own replies whatever order they call in.
//   "slow ..."   blocks until its call is cancelled
//   "danger ..." runs a command rated dangerous, then reports its result
//   "cut1 ..."   as otherwise, but its first stream is cut after a fragment
//   "cutall ..." every stream is cut after a fragment
//   otherwise    works 150 ms and answers "完成: <description>"
class SubModel : public ak::ToolChatModel {
 public:
  // One record for a model and the copies WithTools makes of it, so a test can inspect the
  // original after the sub-agents have used the copies. Calls run on several threads and touch
  // these fields under mu; the tests read the figures without it once the run has returned.
  struct Shared {
    std::mutex mu;
    int running = 0;
    int max_running = 0;
    // When set, a task's first call waits until this many run at once (or
    // its time is up), so the peak shows the pool's width on any machine.
    int gather = 0;
    std::condition_variable_any gathered;
    int calls = 0;
    // Calls whose context isAgentInitiator does not recognise; the five-task test expects none.
    int without_initiator = 0;
    // Names from the latest WithTools call only, since each call clears the list first.
    std::vector<std::string> bound_tool_names;
    std::vector<std::vector<ak::ChatMessage>> inputs;
    std::map<std::string, int> streams;  // streamed calls by task
  };
  explicit SubModel(std::shared_ptr<Shared> s = std::make_shared<Shared>()) : s_(std::move(s)) {}
  std::shared_ptr<Shared> shared() const { return s_; }

  Result<ak::ChatMessage> Generate(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                   const ak::ModelCallOptions& = {}) override {
    // The first user message is taken as the task and the last tool message as the command result.
    // A call without a tool message is thereby known as the first call of its task.
    std::string task;
    const ak::ChatMessage* tool_result = nullptr;
    for (const auto& m : input) {
      if (m.role == ak::Role::User && task.empty()) task = m.content;
      if (m.role == ak::Role::Tool) tool_result = &m;
    }
    {
      std::unique_lock lock(s_->mu);
      ++s_->calls;
      // Raising running and updating the peak under one lock keeps a moment of high concurrency
      // from being missed between the two.
      s_->max_running = std::max(s_->max_running, ++s_->running);
      if (!providers::copilot::isAgentInitiator(ctx)) ++s_->without_initiator;
      s_->inputs.push_back(input);
      // Each arrival may be the one that completes the gathering, so it wakes the waiting calls
      // before it may wait itself.
      s_->gathered.notify_all();
      // With gather at 3, the first two calls wait and the third lifts max_running to 3 and frees
      // them. The test looks at the peak, which never falls, so later calls pass at once even when
      // fewer are running. Slow tasks do not wait here but still count towards the peak.
      if (s_->gather > 0 && tool_result == nullptr && !text::StartsWith(task, "slow")) {
        ctx.Wait(s_->gathered, lock, [&] { return s_->max_running >= s_->gather; });
      }
    }
    // Lowers running on every return path below. It is created after the block above has released
    // mu, and its destructor takes mu again, so it must not be moved into that block.
    struct done {
      Shared* s;
      ~done() {
        std::lock_guard lock(s->mu);
        --s->running;
      }
    } d{s_.get()};
    ak::ChatMessage reply;
    reply.role = ak::Role::Assistant;
    if (text::StartsWith(task, "slow")) {
      // The hour is far beyond any time limit used here, so the sleep ends through cancellation or
      // timeout and the context then has an error to return.
      ctx.SleepFor(1h);
      return tl::unexpected<Error>(*ctx.Err());
    }
    // Only the first call asks for the command. Once its result is in the input, the same task
    // falls through to the branch below and ends with a text reply, so the agent loop stops after
    // two calls.
    if (text::StartsWith(task, "danger") && tool_result == nullptr) {
      reply.tool_calls.push_back(
          ts::Call("sub_call_1", "execute", R"({"command":"echo ok > /dev/null"})"));
      return reply;
    }
    if (tool_result) {
      // Quoting the tool output in the reply lets a test see through the task's result what the
      // command returned.
      reply.content = "命令结果: " + tool_result->content;
      return reply;
    }
    // A false return means that the context ended during the work, so a cancelled task gives no
    // answer.
    if (!ctx.SleepFor(150ms)) return tl::unexpected<Error>(*ctx.Err());
    reply.content = "完成: " + task;
    return reply;
  }
  Result<ak::ChatStream> Stream(const Context& ctx, const std::vector<ak::ChatMessage>& input,
                                const ak::ModelCallOptions& opts = {}) override {
    // Streaming goes through Generate, so the counters, the gathering and the delays apply to
    // streamed calls as well.
    ASSIGN_OR_RETURN(auto reply, Generate(ctx, input, opts));
    std::string task;
    for (const auto& m : input) {
      if (m.role == ak::Role::User) {
        task = m.content;
        break;
      }
    }
    int n = 0;
    {
      std::lock_guard lock(s_->mu);
      // Counted per task and before the cut is decided: for a cut1 task the first stream sees n =
      // 1 and is cut, the retry sees n = 2 and runs whole. Other tasks running in parallel do not
      // disturb the count.
      n = ++s_->streams[task];
    }
    if ((text::StartsWith(task, "cut1") && n == 1) || text::StartsWith(task, "cutall")) {
      // The stream delivers one fragment and then ends with an error, so the reader has already
      // seen text when the failure arrives.
      return ak::ChatStream::FromVector({ak::AssistantMessage("半截的")}, IncompleteStream());
    }
    return ak::ChatStream::FromVector(ts::SplitIntoChunks(reply));
  }
  Result<std::shared_ptr<ak::ToolChatModel>> WithTools(
      std::vector<ak::ToolInfo> tools) const override {
    std::lock_guard lock(s_->mu);
    s_->bound_tool_names.clear();
    for (const auto& t : tools) s_->bound_tool_names.push_back(t.name);
    // The copy gets the same Shared, not a fresh one; otherwise the calls of the sub-agents would
    // not show up in the model the test holds.
    return std::make_shared<SubModel>(s_);
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Builds the tool's arguments as the parent model would send them: one description "写 a.txt" gives
// {"tasks":[{"description":"写 a.txt"}]}.
std::string tasksArgs(const std::vector<std::string>& descriptions) {
  json tasks = json::array();
  for (const auto& d : descriptions) tasks.push_back({{"description", d}});
  return json{{"tasks", tasks}}.dump();
}

// Gives each test its own application directory through the environment variable. The reset
// follows the change of the variable in both SetUp and TearDown, so that no directory from a
// previous test stays in use. The variable belongs to the whole process, so these tests cannot
// share a process in parallel.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    ::setenv("VANTREL_APP_DIR", dir_.c_str(), 1);
    ResetAppDirForTest();
    ASSERT_TRUE(fs::MkdirAll(WorkspaceDir()));
  }
  void TearDown() override {
    ::unsetenv("VANTREL_APP_DIR");
    ResetAppDirForTest();
  }

  // A built agent with the file and command groups and dispatch switched
  // on, run unattended through the engine; `decision` answers every question.
  struct Outcome {
    Status status;
    // Counts root-cause interrupts, while asked below holds only those whose info is a string;
    // tests compare both.
    int questions = 0;
    std::vector<std::string> asked;
    std::vector<qlevent::Event> events;
    std::vector<std::vector<ak::ChatMessage>> parent_inputs;
    std::vector<std::string> parent_tools;
  };
  // Runs one scripted conversation to its end. The parent model plays the script step by step,
  // each interrupt is answered with the same decision, and the events, questions and model inputs
  // are gathered into the returned record.
  Outcome runParent(std::vector<ts::ScriptStep> script, Config cfg, int decision) {
    Outcome out;
    auto parent = std::make_shared<ts::ScriptedModel>(std::move(script));
    auto agent = common::NewAgentBuilder("通用助手", "测试用")
                     .WithModel(parent)
                     .WithToolNames({"file", "command"})
                     .WithDispatch(std::make_shared<Config>(std::move(cfg)))
                     .Build(Context{});
    // An ASSERT macro returns void and cannot be used in a function with a result, hence EXPECT
    // here.
    EXPECT_TRUE(agent) << agent.error().Message();
    auto runner = std::make_shared<ak::AgentRunner>(
        ak::RunnerConfig{*agent, true, ::vantrel::platform::agentkit::retry::NewInMemoryStore()});
    engine::RunConfig rc;
    ak::ChatMessage user;
    user.role = ak::Role::User;
    user.content = "把这些事情分头做完";
    rc.Messages = {user};
    rc.NonInteractive = true;
    rc.ApprovalReg = tools::approval::NewRegistry();
    std::mutex mu;
    // The callbacks capture out and mu by reference, which holds because Run returns before either
    // goes out of scope.
    rc.EventCallback = [&](const qlevent::Event& ev) -> Status {
      std::lock_guard lock(mu);
      out.events.push_back(ev);
      return Ok();
    };
    rc.OnInterrupt = [&](const Context&, const std::vector<ak::InterruptPoint>& points)
        -> Result<std::map<std::string, ak::AnyValue>> {
      std::map<std::string, ak::AnyValue> answers;
      for (const auto& p : points) {
        // Other points are neither counted nor answered, so questions == 1 means one root cause in
        // the whole run.
        if (!p.is_root_cause) continue;
        ++out.questions;
        if (const auto* s = p.info.Get<std::string>()) out.asked.push_back(*s);
        // Answers are keyed by interrupt id, so several questions raised together would each get
        // the decision.
        answers[p.id] = ak::AnyValue::Of(decision);
      }
      return answers;
    };
    auto [last, st] = engine::New(runner, "sess-dispatch").Run(Context{}, std::move(rc));
    out.status = st;
    out.parent_inputs = parent->Inputs();
    for (const auto& t : parent->BoundTools()) out.parent_tools.push_back(t.name);
    return out;
  }

  // The dispatch tool's result as the parent's model saw it, by call id.
  static std::string toolResult(const Outcome& o, const std::string& call_id) {
    // The tool message first appears in the input of the parent call that follows the dispatch.
    // The first match is enough, and no match gives an empty text, which the callers then report
    // as a failed check.
    for (const auto& in : o.parent_inputs) {
      for (const auto& m : in) {
        if (m.role == ak::Role::Tool && m.tool_call_id == call_id) return m.content;
      }
    }
    return "";
  }

  ts::TempDir tmp_{"dispatch"};
  std::filesystem::path dir_;
};

TEST_F(DispatchTest, NewRejectsBadConfigurations) {
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  Config no_model;
  Config bad_group;
  bad_group.Model = std::make_shared<SubModel>();
  // The valid group comes first, so the error shows that New goes on through the list and names
  // the group that failed.
  bad_group.ToolNames = {"file", "no_such_group"};
  std::vector<Case> cases = {
      {"no model", no_model, "dispatch: Model is required"},
      {"unknown group", bad_group,
       "dispatch: init tool no_such_group: tool no_such_group not found"},
  };
  for (auto& c : cases) {
    auto h = New(Context{}, &c.cfg);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
  // A null config has no model and fails in the same way.
  EXPECT_FALSE(New(Context{}, nullptr));

  Config defaults;
  defaults.Model = std::make_shared<SubModel>();
  ASSERT_TRUE(New(Context{}, &defaults));
  // New writes the defaults into the caller's record, which is why they can be read here.
  EXPECT_EQ(defaults.MaxConcurrency, 3);
  EXPECT_EQ(defaults.TaskTimeout, std::chrono::nanoseconds(30min));
}

// Five tasks, one of which runs past its limit: at most three sub-agents at a
// time, results in input order, the slow one timed out, progress as events,
// and the sub-agents got the parent's tools but not the dispatch tool.
TEST_F(DispatchTest, FiveTasksAtMostThreeAtATime) {
  auto sub = std::make_shared<SubModel>();
  // Without gathering, quick tasks might finish before three overlap on a slow machine, and the
  // check for a peak of exactly 3 would depend on timing.
  sub->shared()->gather = 3;
  Config cfg;
  cfg.Model = sub;
  // Long enough for the 150 ms of an ordinary task, and short enough to end the slow one soon. The
  // slow task holds one slot for that whole time while the other four share the remaining two.
  cfg.TaskTimeout = 1500ms;
  std::vector<std::string> descs = {"写 a.txt", "slow 统计行数", "写 b.txt", "写 c.txt",
                                    "写 d.txt"};
  auto o = runParent({ts::ToolCallStep({ts::Call("d1", "dispatch_tasks", tasksArgs(descs))}),
                      ts::ReplyStep("都做完了")},
                     cfg, tools::approval::ApproveOnce);
  ASSERT_TRUE(o.status) << o.status.error().Message();
  EXPECT_EQ(o.questions, 1);
  ASSERT_EQ(o.asked.size(), 1u);
  EXPECT_EQ(
      o.asked[0],
      "准备并行分发 5 个子任务（自主执行模式）:\n  [0] 写 a.txt\n  [1] slow 统计行数\n  [2] 写 "
      "b.txt\n  [3] 写 c.txt\n  [4] 写 d.txt\n子任务将自动审批工具操作，确认执行？");

  auto shared = sub->shared();
  // Gathering brings the peak up to 3 and the semaphore keeps it from reaching 4, so the equality
  // tests both sides.
  EXPECT_EQ(shared->max_running, 3);
  EXPECT_EQ(shared->without_initiator, 0);
  std::set<std::string> bound(shared->bound_tool_names.begin(), shared->bound_tool_names.end());
  EXPECT_TRUE(bound.count("execute") && bound.count("file_read"))
      << ToJSON(json(shared->bound_tool_names));
  // The sub-agents inherit the parent's list as it was before the dispatch tool was added to it.
  EXPECT_FALSE(bound.count("dispatch_tasks"));
  EXPECT_TRUE(std::count(o.parent_tools.begin(), o.parent_tools.end(), "dispatch_tasks") == 1);

  auto result = ParseJSON(toolResult(o, "d1"));
  ASSERT_TRUE(result) << toolResult(o, "d1");
  const json& list = (*result)["results"];
  ASSERT_EQ(list.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list[i]["task_index"], i);
    EXPECT_EQ(list[i]["description"], descs[i]);
  }
  // Comparing the whole object also shows that error and operations are left out when empty. Both
  // sides are parsed and dumped again, so key order does not count here; the raw text is checked
  // for that below.
  EXPECT_EQ(list[0].dump(), json::parse(R"({"description":"写 a.txt","result":"完成: 写 a.txt",)"
                                        R"("status":"success","task_index":0})")
                                .dump());
  EXPECT_EQ(list[1]["status"], "timeout");
  EXPECT_EQ(list[1]["error"], "task timeout");
  EXPECT_FALSE(list[1].contains("result") || list[1].contains("operations"));
  for (int i : {2, 3, 4}) EXPECT_EQ(list[i]["status"], "success") << i;
  // Keys in the record's own order.
  EXPECT_TRUE(
      text::StartsWith(toolResult(o, "d1"), R"({"results":[{"task_index":0,"description":)"));

  std::map<std::string, int> kinds;
  // Every progress event must carry its own task's description, looked up by the index in its
  // detail, so records mixed up between parallel tasks would fail here.
  for (const auto& ev : o.events) {
    if (ev.Type != "dispatch_progress") continue;
    ++kinds[ev.ActionType];
    auto detail = ParseJSON(ev.Detail);
    ASSERT_TRUE(detail && detail->is_object()) << ev.Detail;
    EXPECT_EQ(detail->size(), 4u);
    EXPECT_TRUE(text::StartsWith(ev.Detail, R"({"description":)")) << ev.Detail;
    EXPECT_EQ((*detail)["event_type"], ev.ActionType);
    EXPECT_EQ((*detail)["description"], descs.at((*detail)["task_index"].get<int>()));
  }
  // Each of the five tasks starts once and ends once: four done and one timeout. The number of
  // content records depends on how replies are split into chunks, so only a lower bound of one per
  // finished task is checked.
  EXPECT_EQ(kinds["start"], 5);
  EXPECT_EQ(kinds["done"], 4);
  EXPECT_EQ(kinds["timeout"], 1);
  EXPECT_GE(kinds["content"], 4);
}

TEST_F(DispatchTest, RejectionStartsNoSubAgent) {
  auto sub = std::make_shared<SubModel>();
  Config cfg;
  cfg.Model = sub;
  auto o = runParent({ts::ToolCallStep({ts::Call("d1", "dispatch_tasks", tasksArgs({"写 a.txt"}))}),
                      ts::ReplyStep("好的，不做了")},
                     cfg, tools::approval::DenyOnce);
  // The run itself succeeds: the refusal reaches the parent model as a tool result, and the model
  // goes on to its closing reply.
  ASSERT_TRUE(o.status) << o.status.error().Message();
  EXPECT_EQ(o.questions, 1);
  EXPECT_EQ(toolResult(o, "d1"), R"({"error":"用户取消分发"})");
  EXPECT_EQ(sub->shared()->calls, 0);
}

// "Allow this item" and "allow all" on the batch cover the second batch of
// the run, and inside a batch a dangerous command runs without a question.
TEST_F(DispatchTest, RememberedApprovalCoversLaterBatchesAndSubTaskCommands) {
  // The test shows something only if this command would normally need a question, so its rating is
  // checked first.
  ASSERT_EQ(tools::command::evaluateSecurity("echo ok > /dev/null").Level,
            tools::command::LevelDangerous);
  for (int decision : {tools::approval::ApproveKey, tools::approval::ApproveAll}) {
    SCOPED_TRACE(decision);
    auto sub = std::make_shared<SubModel>();
    Config cfg;
    cfg.Model = sub;
    auto o =
        runParent({ts::ToolCallStep({ts::Call("d1", "dispatch_tasks", tasksArgs({"danger 清理"}))}),
                   ts::ToolCallStep({ts::Call("d2", "dispatch_tasks", tasksArgs({"写 b.txt"}))}),
                   ts::ReplyStep("完成")},
                  cfg, decision);
    ASSERT_TRUE(o.status) << o.status.error().Message();
    // One question for two batches and a dangerous command: neither the second batch nor the
    // command raised another.
    EXPECT_EQ(o.questions, 1);

    auto first = ParseJSON(toolResult(o, "d1"));
    ASSERT_TRUE(first) << toolResult(o, "d1");
    const json& r = (*first)["results"][0];
    EXPECT_EQ(r["status"], "success") << r.dump();
    // Streamed calls are logged per fragment: the name comes with the first one.
    ASSERT_EQ(r["operations"].size(), 1u);
    EXPECT_TRUE(text::StartsWith(r["operations"][0].get<std::string>(), "execute({"));
    // The command really ran, rated dangerous, without a question.
    EXPECT_TRUE(text::Contains(r["result"].get<std::string>(), R"("success":true)")) << r["result"];
    // The rating text reaches the task's result because SubModel quotes the tool output in its
    // final reply.
    EXPECT_TRUE(text::Contains(r["result"].get<std::string>(), "危险")) << r["result"];

    auto second = ParseJSON(toolResult(o, "d2"));
    ASSERT_TRUE(second) << toolResult(o, "d2");
    EXPECT_EQ((*second)["results"][0]["status"], "success");
  }
}

// The tool called directly, without the engine.
class ExecuteTasksTest : public DispatchTest {
 protected:
  // Casts the hooks down to the concrete class to reach executeTasks; this is valid because New
  // creates a middleware. A concurrency of 0 selects the default of 3.
  std::shared_ptr<middleware> make(std::shared_ptr<SubModel> model, int concurrency) {
    Config cfg;
    cfg.Model = std::move(model);
    cfg.MaxConcurrency = concurrency;
    auto h = New(Context{}, &cfg);
    EXPECT_TRUE(h);
    return std::static_pointer_cast<middleware>(*h);
  }
};

TEST_F(ExecuteTasksTest, EmptyListAsksNothing) {
  auto m = make(std::make_shared<SubModel>(), 0);
  // No registry in the context: any question would fail the call.
  auto out = m->executeTasks(Context{}, dispatchInput{});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"results":[]})");
}

// A sub-agent's model call whose stream is cut is tried again: a try that is
// retried is no failure and says nothing of the result; only a call that
// fails on every try fails its task, with the call's error.
TEST_F(ExecuteTasksTest, ACutTryThatIsRetriedIsNoFailureOfTheTask) {
  // Three tasks and three slots let the failing and the healthy calls run side by side, so the
  // rows also show that one task's error leaves the others alone.
  auto model = std::make_shared<SubModel>();
  auto m = make(model, 3);
  struct Row {
    std::string task;
    std::string want_status;
    std::string want_result;  // the result, or a text of the error
    int want_streams;
  } rows[] = {
      {"cut1 一", "success", "完成: cut1 一", 2},
      {"cutall 二", "error", kIncompleteStreamText, 4},  // the call and three retries
      {"写 三", "success", "完成: 写 三", 1},
  };
  dispatchInput in;
  for (const auto& r : rows) in.Tasks.push_back({r.task});
  Context ctx = tools::approval::WithRegistry(Context{}, tools::approval::NewAutoApproveRegistry());
  // Non-interactive mode sends the progress down the event path instead of to the terminal view.
  auto out = m->executeTasks(qlevent::WithNonInteractive(ctx), in);
  ASSERT_TRUE(out) << out.error().Message();
  auto j = ParseJSON(*out);
  ASSERT_TRUE(j) << *out;
  ASSERT_EQ((*j)["results"].size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.task);
    const json& r = (*j)["results"][i];
    EXPECT_EQ(r["status"], row.want_status) << r.dump();
    if (row.want_status == "success") {
      // An exact match: the fragment from the cut first try must not be left in front of the final
      // answer.
      EXPECT_EQ(r["result"], row.want_result) << r.dump();
    } else {
      EXPECT_TRUE(text::Contains(r.value("error", ""), row.want_result)) << r.dump();
    }
    EXPECT_EQ(model->shared()->streams[row.task], row.want_streams);
  }
}

TEST_F(ExecuteTasksTest, CancellingTheRunEndsRunningAndWaitingTasks) {
  // One slot for three tasks makes sure that two are still waiting when the first start record
  // triggers the cancellation.
  auto m = make(std::make_shared<SubModel>(), 1);
  auto [run_ctx, cancel] = WithCancel(Context{});
  std::mutex mu;
  std::vector<std::pair<int, std::string>> progress;
  Context ctx = tools::approval::WithRegistry(run_ctx, tools::approval::NewAutoApproveRegistry());
  ctx = qlevent::WithNonInteractive(ctx);
  ctx = qlevent::WithCallback(ctx, [&](const qlevent::Event& ev) -> Status {
    auto d = ParseJSON(ev.Detail);
    std::lock_guard lock(mu);
    progress.emplace_back((*d)["task_index"].get<int>(), ev.ActionType);
    // Cancelling from inside the callback ties the moment to the start of a task, with no sleep or
    // guess about timing.
    if (ev.ActionType == "start") cancel();
    return Ok();
  });
  dispatchInput in;
  in.Tasks = {{"slow 一"}, {"写 二"}, {"写 三"}};
  auto out = m->executeTasks(ctx, in);
  ASSERT_TRUE(out);
  auto j = ParseJSON(*out);
  ASSERT_TRUE(j);
  // The running task and the waiting ones must look alike in the result, although the former fails
  // in its model call and the latter in Acquire.
  for (const auto& r : (*j)["results"]) {
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(r["error"], "cancelled") << r.dump();
  }
  ASSERT_EQ(progress.size(), 1u);  // only the running task started; nothing else was reported
  // Which task gets the slot first is up to the threads, so only the record's type is checked and
  // not its index.
  EXPECT_EQ(progress[0].second, "start");
}

// Covers two ways of cutting at 120 characters: in a whole message the arguments alone are cut, in
// a stream the complete operation text is. The limit counts characters and not bytes: 130 Chinese
// characters, 390 bytes in UTF-8, keep 120 of them.
TEST(Operations, CutRules) {
  std::string args300(300, 'a');
  std::string zh130;
  for (int i = 0; i < 130; ++i) zh130 += "字";
  ak::ChatMessage whole;
  whole.tool_calls = {ts::Call("1", "file_write", args300), ts::Call("2", "execute", "{}"),
                      ts::Call("3", "t", zh130)};
  std::string zh120;
  for (int i = 0; i < 120; ++i) zh120 += "字";
  EXPECT_EQ(extractOperations(whole),
            (std::vector<std::string>{"file_write(" + std::string(120, 'a') + "...)", "execute({})",
                                      "t(" + zh120 + "...)"}));

  // Streamed fragments: the whole operation text is cut; nameless fragments add nothing.
  auto sub = std::make_shared<SubModel>();
  Config cfg;
  cfg.Model = sub;
  auto m = std::static_pointer_cast<middleware>(*New(Context{}, &cfg));
  // Replays its script on every Run. All events are sent and the pipe is closed before the
  // iterator is returned, so no second thread is needed.
  struct fakeAgent : ak::Agent {
    std::vector<ak::Ptr<ak::RawAgentEvent>> script;
    std::string Name(const Context&) const override { return "fake"; }
    std::string Description(const Context&) const override { return ""; }
    ak::EventIterator Run(const Context&, ak::AgentInput, ak::RunOptions) override {
      auto [it, gen] = ak::NewEventPipe();
      for (auto& e : script) gen.Send(e);
      gen.Close();
      return std::move(it);
    }
  };
  auto chunk = [](std::string content, std::vector<ak::MessageToolCall> calls) {
    ak::ChatMessage c;
    c.role = ak::Role::Assistant;
    c.content = std::move(content);
    c.tool_calls = std::move(calls);
    return c;
  };
  // Stands for the continuation of a streamed call, where a later fragment brings more arguments
  // but no name.
  ak::MessageToolCall nameless = ts::Call("", "", "more args");
  auto agent = std::make_shared<fakeAgent>();
  agent->script = {ak::StreamEvent(
      "fake",
      ak::ChatStream::FromVector(
          {chunk("部分", {ts::Call("s1", "file_write", args300)}), chunk("文本", {nameless})}),
      ak::Role::Assistant)};
  ProgressQueue q(1);
  auto streamed = m->runAgent(Context{}, agent, 0, "d", q);
  ASSERT_TRUE(streamed);
  // Text fragments are joined in order.
  EXPECT_EQ(streamed->first, "部分文本");
  // The 11 characters of "file_write(" count towards the 120, which leaves 109 for the arguments.
  // The closing bracket is cut off too, unlike in the whole-message form above.
  EXPECT_EQ(streamed->second,
            (std::vector<std::string>{"file_write(" + std::string(120 - 11, 'a') + "..."}));

  // A later whole message replaces the streamed text; an error event fails the run.
  agent->script.push_back(ak::MessageEvent("fake", chunk("最终答复", {})));
  agent->script[0] =
      ak::StreamEvent("fake", ak::ChatStream::FromVector({chunk("草稿", {})}), ak::Role::Assistant);
  auto replaced = m->runAgent(Context{}, agent, 0, "d", q);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->first, "最终答复");
  // The error comes after a complete answer and still fails the run, so the text gathered before
  // it is not returned.
  agent->script.push_back(ak::ErrorEvent("fake", Error("model exploded")));
  auto failed = m->runAgent(Context{}, agent, 0, "d", q);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "model exploded");
}

// Progress never blocks a sub-task: a full queue drops records.
TEST(Progress, FullQueueDrops) {
  ProgressQueue q(1);
  // Nothing reads the queue yet, so a sendEvent that waited for room would hang the test here. Of
  // the 100 records 64 are kept and 36 dropped.
  for (int i = 0; i < 100; ++i) sendEvent(q, {i, "op", "x"});
  q.Close();
  int got = 0;
  while (q.Recv()) ++got;
  EXPECT_EQ(got, 64);
}

// A queue full of operations still takes every sub-task's state records.
TEST(Progress, StateRecordsKeepTheirRoom) {
  // Sized for three tasks, the queue must hold 64 operation or content records plus a start and an
  // end for each task, 70 in all.
  ProgressQueue q(3);
  for (int i = 0; i < 100; ++i) sendEvent(q, {i % 3, i % 2 ? "op" : "content", "x"});
  const viewEvent states[] = {{0, "start", ""}, {1, "start", ""},  {2, "start", ""},
                              {0, "done", ""},  {1, "error", "e"}, {2, "timeout", ""}};
  // Sent after the flood, when the share for operations is used up, so these six get in only
  // through the room kept for them.
  for (const auto& ev : states) sendEvent(q, ev);
  sendEvent(q, {0, "op", "late"});  // still dropped: the operations' share is full
  q.Close();
  std::vector<std::string> kept;
  int ops = 0;
  while (auto ev = q.Recv()) {
    if (isStateRecord(ev->Type)) {
      kept.push_back(ev->Type);
    } else {
      ++ops;
    }
  }
  EXPECT_EQ(ops, 64);
  // State records come out complete and in the order they were sent.
  EXPECT_EQ(kept,
            (std::vector<std::string>{"start", "start", "start", "done", "error", "timeout"}));
}

}  // namespace
}  // namespace vantrel::agents::middlewares::dispatch

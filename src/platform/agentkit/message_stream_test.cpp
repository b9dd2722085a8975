/*
 * Checks how streamed chat messages merge and survive JSON, and how the streams that carry them
 * behave across threads. The message tests build chunks with small helpers and pass them to
 * ConcatMessages or MessageFromJSON. The stream tests start from a pipe, a vector or a
 * hand-written source, split or convert the reader, and mostly drain it with ReadAll. Where a
 * producer or second reader runs on its own thread, the test joins that thread before it looks at
 * the locals the thread wrote. The last test joins both halves by merging a stream of message
 * chunks.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/agentkit/message.h"
#include "platform/agentkit/stream.h"
#include "platform/agentkit/tasks.h"

namespace vantrel::platform::agentkit {
namespace {

// Builds one tool-call fragment as a streaming model would send it. An empty id or name makes a
// later fragment that adds arguments alone, and nullopt makes an unindexed call. The type stays
// empty.
MessageToolCall Frag(std::optional<int> index, std::string id, std::string name, std::string args) {
  MessageToolCall c;
  c.index = index;
  c.id = std::move(id);
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

ChatMessage Chunk(std::string content, std::vector<MessageToolCall> calls = {}) {
  ChatMessage m;
  m.role = Role::Assistant;
  m.content = std::move(content);
  m.tool_calls = std::move(calls);
  return m;
}

// The total is passed apart from the two counts so that a case can give one smaller than their
// sum. The cached count is always 0.
ChatMessage WithUsage(ChatMessage m, std::string finish, int64_t prompt, int64_t completion, int64_t total) {
  m.response_meta = ResponseMeta{std::move(finish), TokenUsage{prompt, 0, completion, total}};
  return m;
}

// Each case sets either error or check. With an error the merge must fail and check is never
// called, so it may be null; the error is matched as a substring of the message.
TEST(ConcatMessages, Rules) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> chunks;
    std::function<void(const ChatMessage&)> check;
    const char* error;
  };
  // Both messages carry "signature" as well as "thinking", which shows that joining applies to
  // text values in general and not to one special key.
  ChatMessage thinking1 = Chunk("");
  thinking1.extra = {{"thinking", "ab"}, {"signature", "s1"}};
  ChatMessage thinking2 = Chunk("");
  thinking2.extra = {{"thinking", "cd"}, {"signature", "s2"}, {"n", 1}};
  ChatMessage tool_a = ToolMessage("x", "call_1", "read");
  ChatMessage tool_b = ToolMessage("y", "call_2", "read");
  std::vector<Case> cases = {
      {"text and reasoning join",
       {[] { auto m = Chunk("Hel"); m.reasoning_content = "th"; return m; }(),
        [] { auto m = Chunk("lo"); m.reasoning_content = "ink"; return m; }()},
       [](const ChatMessage& m) {
         EXPECT_EQ(m.content, "Hello");
         EXPECT_EQ(m.reasoning_content, "think");
         EXPECT_EQ(m.role, Role::Assistant);
       },
       nullptr},
      {"indexed calls merge in order of first appearance, index 0 is an index",
       {Chunk("", {Frag(1, "b", "write", "{\"p\""), Frag(0, "a", "read", "{")}),
        Chunk("", {Frag(0, "", "", "}"), Frag(1, "", "", ":1}"), Frag(std::nullopt, "c", "ls", "{}")}),
        Chunk("", {Frag(std::nullopt, "d", "ls", "{}")})},
       [](const ChatMessage& m) {
         // Index 1 is seen first, so its call "b" takes position 0 and the call with index 0 takes
         // position 1. The fragments {"p" and :1} join to {"p":1}. An ASSERT guards the size
         // because the lines below index into the vector.
         ASSERT_EQ(m.tool_calls.size(), 4u);
         EXPECT_EQ(m.tool_calls[0].id, "b");
         EXPECT_EQ(m.tool_calls[0].function.arguments, "{\"p\":1}");
         EXPECT_EQ(m.tool_calls[1].id, "a");
         EXPECT_EQ(m.tool_calls[1].function.name, "read");
         EXPECT_EQ(m.tool_calls[1].function.arguments, "{}");
         EXPECT_EQ(m.tool_calls[2].id, "c");  // unindexed calls stay apart
         EXPECT_EQ(m.tool_calls[3].id, "d");
       },
       nullptr},
      {"a second id at one index", {Chunk("", {Frag(2, "a", "x", "")}), Chunk("", {Frag(2, "b", "", "")})},
       nullptr, "tool call id mismatch at index 2"},
      {"usage takes the largest counts, finish reason the last non-empty",
       {WithUsage(Chunk("a"), "", 10, 1, 11), WithUsage(Chunk("b"), "stop", 10, 5, 0),
        WithUsage(Chunk("c"), "", 3, 2, 1)},
       [](const ChatMessage& m) {
         // Prompt is max(10, 10, 3) = 10 and completion is max(1, 5, 2) = 5. The largest total is
         // 11, which is raised to 10 + 5 = 15. The empty finish reason of the third chunk does not
         // erase "stop".
         ASSERT_TRUE(m.response_meta && m.response_meta->usage);
         EXPECT_EQ(m.response_meta->finish_reason, "stop");
         EXPECT_EQ(m.response_meta->usage->prompt_tokens, 10);
         EXPECT_EQ(m.response_meta->usage->completion_tokens, 5);
         EXPECT_EQ(m.response_meta->usage->total_tokens, 15);
       },
       nullptr},
      {"thinking texts join under one key, other extras: last wins",
       {thinking1, thinking2},
       [](const ChatMessage& m) {
         EXPECT_EQ(m.extra["thinking"], "abcd");
         EXPECT_EQ(m.extra["signature"], "s1s2");
         EXPECT_EQ(m.extra["n"], 1);
       },
       nullptr},
      {"different tool call ids", {tool_a, tool_b}, nullptr, "different tool call ids"},
      {"different roles", {Chunk("a"), UserMessage("b")}, nullptr, "different roles"},
      {"empty list", {}, nullptr, "no messages to concat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ConcatMessages(c.chunks);
    if (c.error) {
      // A failed ASSERT returns from the whole test body, so the cases after it do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      c.check(*r);
    }
  }
}

// Compares JSON with JSON, so a field has to be written, read and written again unchanged to pass.
// The call index and the image data are then checked on the decoded struct itself.
TEST(ChatMessageJSON, RoundTripKeepsEveryField) {
  ChatMessage m = Chunk("hi", {Frag(0, "call_1", "read", "{\"p\":1}")});
  m.reasoning_content = "why";
  m.name = "coder";
  m.response_meta = ResponseMeta{"tool_calls", TokenUsage{1, 2, 3, 4}};
  m.extra = {{"k", "v"}};
  ChatInputPart img;
  img.type = PartType::ImageURL;
  img.image = MediaRef{std::nullopt, std::string("AAAA"), "image/png", "low"};
  m.user_input_multi_content.push_back(img);
  json j = m;
  auto back = MessageFromJSON(j);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(json(*back), j);
  // Index 0 has to come back as a present value: leaving out empty fields must not turn 0 into an
  // absent index.
  ASSERT_TRUE(back->tool_calls[0].index.has_value());
  EXPECT_EQ(*back->tool_calls[0].index, 0);
  EXPECT_EQ(*back->user_input_multi_content[0].image->base64_data, "AAAA");
  // An unknown role must come back as an error result, not as an exception.
  EXPECT_FALSE(MessageFromJSON(json{{"role", "wizard"}}).has_value());
}

// Recv has three outcomes: an error, an empty optional for the end, or an item. Items read before
// an error are still returned and its message goes to *error when given. At a normal end *error is
// left alone, so callers start with an empty string.
template <class T>
std::vector<T> ReadAll(StreamReader<T>& r, std::string* error = nullptr) {
  std::vector<T> out;
  for (;;) {
    auto x = r.Recv();
    if (!x) {
      if (error) *error = x.error().Message();
      break;
    }
    if (!*x) break;
    out.push_back(**x);
  }
  return out;
}

TEST(Stream, CopiesEachSeeEverythingIncludingTheError) {
  struct Case {
    const char* name;
    std::optional<Error> error;
  };
  for (const auto& c : std::vector<Case>{{"end", std::nullopt}, {"error", Error("boom")}}) {
    SCOPED_TRACE(c.name);
    // With room for one item, the producer stalls as soon as nobody reads the pipe, so 50 items
    // get through only while a copy keeps pulling.
    auto [r, w] = Pipe<std::string>(1);
    std::thread producer([&w, err = c.error] {
      for (int i = 0; i < 50; ++i) {
        // Send returns true when the pipe no longer takes items, so the producer stops there.
        if (w.Send(std::to_string(i))) return;
      }
      if (err) {
        (void)w.SendError(*err);
      } else {
        w.Close();
      }
    });
    auto copies = std::move(r).Copy(2);
    // The first copy reads to the end before the second starts: buffering
    // must not stall the producer or lose items.
    std::string e1, e2;
    auto a = ReadAll(copies[0], &e1);
    auto b = ReadAll(copies[1], &e2);
    producer.join();
    EXPECT_EQ(a.size(), 50u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(e1, c.error ? "boom" : "");
    EXPECT_EQ(e2, e1);
    // After the end, the reader stays at the end.
    auto again = copies[0].Recv();
    // This holds for the error case too: the error is given once, and the read after it reports a
    // plain end.
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

// Closing one copy must leave the source open for the other. Only when the last copy closes may
// the writer learn that nobody reads.
TEST(Stream, ClosingEveryCopyClosesTheSourceAndTheWriterSeesIt) {
  auto [r, w] = Pipe<std::string>(1);
  auto copies = std::move(r).Copy(2);
  ASSERT_FALSE(w.Send("a"));
  // This read also takes "a" out of the one-item pipe, which leaves room for "b" so that the Send
  // below does not block.
  auto first = copies[0].Recv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  copies[0].Close();
  EXPECT_FALSE(w.Send("b"));  // one copy is still open
  copies[1].Close();
  // "b" was never read, so the pipe may still be full, yet Send has to return true instead of
  // waiting for room.
  EXPECT_TRUE(w.Send("c"));
}

TEST(Stream, CancellingThePipeContextWakesBothSides) {
  auto [ctx, cancel] = WithCancel(Context{});
  auto [r, w] = Pipe<std::string>(1, ctx);
  ASSERT_FALSE(w.Send("a"));
  std::atomic<bool> send_saw_closed{false};
  std::thread producer([&, w = std::move(w)]() mutable { send_saw_closed = w.Send("b"); });  // blocks: full
  // Taking "a" makes room for "b", but whether the second Send or the cancel comes first is open.
  // The reader below therefore accepts more items, an end or the cancel error.
  auto first = r.Recv();
  ASSERT_TRUE(first && *first);
  std::thread reader([&] {
    // Drain what the producer managed to send, then block.
    for (;;) {
      auto x = r.Recv();
      if (!x) {
        EXPECT_EQ(x.error().Message(), "context canceled");
        EXPECT_TRUE(x.error().Is(kCanceled));
        return;
      }
      if (!*x) return;
    }
  });
  // Must come before the joins, as it is what wakes a side that is still blocked.
  cancel();
  reader.join();
  producer.join();
  // Either the second Send got in before the cancel or it saw the pipe closed.
  auto [r2, w2] = Pipe<std::string>(1, ctx);
  // A pipe made with a context that is already done takes nothing, even though it has room, and
  // its reader fails at once instead of waiting.
  EXPECT_TRUE(w2.Send("x"));
  auto x = r2.Recv();
  EXPECT_FALSE(x.has_value());
}

// A source that gives a few items, then throws what it is told to.
class ThrowingSource final : public detail::StreamSource<int> {
 public:
  explicit ThrowingSource(std::function<void()> raise) : raise_(std::move(raise)) {}
  Result<std::optional<int>> Recv() override {
    // Gives 0, 1 and 2. After that n_ stays at 3, so a further read would call raise_ again.
    if (n_ < 3) return std::optional<int>(n_++);
    raise_();
    // Reached only if raise_ returns without throwing; the stream then simply ends.
    return std::optional<int>{};
  }
  void Close() override {}

 private:
  std::function<void()> raise_;
  int n_ = 0;
};

// An exception from a source must not leave the thread that happens to read it. It becomes an
// ordinary error result, and the copy that did not do the read gets the same one.
TEST(Stream, ASourceThatThrowsEndsEveryCopyWithOneError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {"std exception", [] { throw std::runtime_error("bad chunk"); },
       "stream source failed: bad chunk"},
      {"anything else", [] { throw 42; }, "stream source failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copies = StreamReader<int>(std::make_unique<ThrowingSource>(c.raise)).Copy(2);
    // One copy reads on another thread, the other here; whichever reads the
    // throwing item, both see the same error and nothing blocks.
    std::string e1, e2;
    std::vector<int> a;
    std::thread other([&] { a = ReadAll(copies[0], &e1); });
    auto b = ReadAll(copies[1], &e2);
    // The other thread writes a and e1, so it has to be joined before they are compared.
    other.join();
    EXPECT_EQ(a, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(b, a);
    EXPECT_EQ(e1, c.want);
    EXPECT_EQ(e2, c.want);
  }
}

// A source whose read blocks until released, whatever happens meanwhile.
class GateSource final : public detail::StreamSource<int> {
 public:
  Result<std::optional<int>> Recv() override {
    std::unique_lock lock(mu_);
    entered_ = true;
    // Both flags share one condition variable, and Recv and WaitEntered wait for different ones.
    // Waking everybody avoids waking just the waiter whose flag has not changed.
    cv_.notify_all();
    // The predicate makes the order harmless: if Open ran first, the wait returns at once.
    cv_.wait(lock, [&] { return open_; });
    return std::optional<int>(7);
  }
  void Close() override {}
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards entered_ and open_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(Stream, ACopyWaitingOnAnotherCopysReadEndsWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context{});
  auto src = std::make_unique<GateSource>();
  // The copies take over the source, so a plain pointer is kept to work the gate. The copies
  // outlive both threads, and the source with them.
  GateSource* gate = src.get();
  auto copies = StreamReader<int>(std::move(src)).Copy(2, ctx);
  std::thread fetcher([&] {
    auto x = copies[0].Recv();
    // The read under way is not thrown away by the cancel: its item still arrives once the gate
    // opens.
    EXPECT_TRUE(x && *x && **x == 7);
  });
  // Makes sure the first copy is already inside the source's read, so the second copy has to wait
  // for it and cannot start a read of its own.
  gate->WaitEntered();
  std::optional<std::string> err;
  std::thread waiter([&] {
    auto x = copies[1].Recv();  // waits for the fetcher's read
    if (!x) err = x.error().Message();
  });
  // Gives the waiter time to reach its wait. Should it be slower than this, the cancel comes first
  // and the read must still end with the same error.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The gate stays shut until after the join: only the cancel can end the wait.
  cancel();
  waiter.join();
  EXPECT_EQ(err, "context canceled");
  gate->Open();
  fetcher.join();
}

// A read given a context gives up once that context is done, says so, and
// takes nothing: the stream reads on afterwards. Alike through a pipe, a
// conversion and a copy, whether the cancel comes first or meanwhile.
TEST(Stream, AReadThatGivesUpWithItsContextTakesNothing) {
  std::vector<StreamReader<int>> others;  // the copies not read here
  struct Case {
    const char* name;
    // Takes the pipe's reader and returns the reader under test; want is what the item 1 looks
    // like after that.
    std::function<StreamReader<int>(StreamReader<int>)> wrap;
    int want;
  } cases[] = {
      {"pipe", [](StreamReader<int> r) { return r; }, 1},
      {"conversion",
       [](StreamReader<int> r) {
         return ConvertStream<int, int>(std::move(r), [](int v) -> Result<std::optional<int>> {
           return std::optional<int>(v * 10);
         });
       },
       10},
      {"copy",
       [&others](StreamReader<int> r) {
         auto copies = std::move(r).Copy(2);
         others.push_back(std::move(copies[1]));
         return std::move(copies[0]);
       },
       1},
  };
  for (const auto& c : cases) {
    for (bool meanwhile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (meanwhile ? ", cancelled meanwhile" : ""));
      auto [ctx, cancel] = WithCancel(Context{});
      // The pipe gets no context of its own, so the cancel can end just the one read that is given
      // ctx.
      auto [r, w] = Pipe<int>(1);
      auto reader = c.wrap(std::move(r));
      std::thread canceller;
      if (meanwhile) {
        // This cancel races with the read below. Whichever comes first, the outcome must be the
        // same.
        canceller = std::thread([cancel = cancel] { cancel(); });
      } else {
        cancel();
      }
      bool gave_up = false;
      auto x = reader.Recv(ctx, &gave_up);
      if (canceller.joinable()) canceller.join();
      ASSERT_FALSE(x.has_value());
      EXPECT_TRUE(gave_up);
      EXPECT_EQ(x.error().Message(), "context canceled");
      ASSERT_FALSE(w.Send(1));  // still read
      w.Close();
      // Read without the cancelled context. It must give the item sent after the read gave up, 10
      // for the conversion and 1 otherwise, followed by a normal end.
      auto y = reader.Recv();
      ASSERT_TRUE(y && *y);
      EXPECT_EQ(**y, c.want);
      auto end = reader.Recv();
      ASSERT_TRUE(end.has_value());
      EXPECT_FALSE(end->has_value());
    }
  }
  // The copy case ran twice and left one unread copy each time. Each must hold exactly one item,
  // so the read that gave up neither lost nor doubled anything for its sibling.
  for (auto& o : others) EXPECT_EQ(ReadAll(o), std::vector<int>{1});
}

// A follower copy leaves reading to the leader but still sees every item
// and the end: while the leader reads, once the leader is closed, and when
// the leader holds its copy unread (the follower then reads the source).
TEST(Stream, AFollowerCopySeesEverythingWhateverTheLeaderDoes) {
  enum class Leader { kReads, kCloses, kIdles };
  struct Case {
    const char* name;
    Leader leader;
  } cases[] = {{"leader reads", Leader::kReads},
               {"leader closed", Leader::kCloses},
               {"leader idle", Leader::kIdles}};
  constexpr int kItems = 200;  // some batches and a remainder
  std::vector<int> all(kItems);
  for (int i = 0; i < kItems; ++i) all[i] = i;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = Pipe<int>(1);
    std::thread producer([&w] {
      for (int i = 0; i < kItems; ++i) {
        if (w.Send(i)) return;
      }
      w.Close();
    });
    // The last argument makes copies[1] the follower of copies[0].
    auto copies = std::move(r).Copy(2, Context{}, 1);
    // The leader reads one item in all three cases, so led starts with 0 and the cases differ in
    // what the leader does next.
    auto first = copies[0].Recv();
    ASSERT_TRUE(first && *first);
    std::vector<int> led{**first};
    std::thread leader([&] {
      if (c.leader == Leader::kCloses) return copies[0].Close();
      if (c.leader == Leader::kIdles) return;
      auto rest = ReadAll(copies[0]);
      led.insert(led.end(), rest.begin(), rest.end());
    });
    // Has to drain the stream before the producer is joined: the pipe holds one item, so with an
    // idle or closed leader nobody else would let the producer finish.
    auto followed = ReadAll(copies[1]);
    leader.join();
    producer.join();
    EXPECT_EQ(followed, all);
    if (c.leader == Leader::kReads) {
      EXPECT_EQ(led, all);
    }
    if (c.leader == Leader::kIdles) {
      // What the follower read is kept for the leader.
      auto rest = ReadAll(copies[0]);
      led.insert(led.end(), rest.begin(), rest.end());
      EXPECT_EQ(led, all);
    }
  }
}

// The lagging copy keeps a million items linked together. If freeing one item freed the next from
// inside its destructor, the nested calls could exhaust the stack.
TEST(Stream, ACopyFarBehindIsFreedWithoutRecursion) {
  constexpr int kItems = 1'000'000;
  std::vector<int> items(kItems);
  for (int i = 0; i < kItems; ++i) items[i] = i;
  auto copies = StreamReader<int>::FromVector(std::move(items)).Copy(2);
  int64_t sum = 0;
  for (;;) {
    auto x = copies[0].Recv();
    ASSERT_TRUE(x.has_value());
    if (!*x) break;
    sum += **x;
  }
  // The sum of 0 to n-1 is n(n-1)/2, here 499,999,500,000. The cast widens the product before it
  // can overflow an int.
  EXPECT_EQ(sum, int64_t{kItems} * (kItems - 1) / 2);
  // The second copy still holds every item; dropping it frees the chain.
  copies.clear();
}

// A converter may give a value, give an empty optional to skip the item, or fail, which ends the
// stream with that error.
TEST(Stream, ConvertIsLazyAndSkipsAndFails) {
  int calls = 0;
  auto src = StreamReader<int>::FromVector({1, 2, 3, 4});
  auto conv = ConvertStream<int, std::string>(std::move(src), [&](int v) -> Result<std::optional<std::string>> {
    ++calls;
    if (v == 2) return std::optional<std::string>{};  // skipped
    if (v == 4) return Fail("bad item 4");
    return std::optional<std::string>(std::to_string(v));
  });
  // Making the conversion must not read the source; the first Recv does.
  EXPECT_EQ(calls, 0);
  std::string err;
  auto got = ReadAll(conv, &err);
  // 1 and 3 pass, 2 is skipped, and 4 fails after both items were delivered.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(err, "bad item 4");
}

TEST(Stream, ConcatStreamMatchesTheWholeMessage) {
  ChatMessage whole = Chunk("你好, world", {Frag(0, "call_1", "read", "{\"path\":\"a\"}")});
  whole.response_meta = ResponseMeta{"tool_calls", TokenUsage{5, 0, 7, 12}};
  std::vector<ChatMessage> chunks = {Chunk("你好"), Chunk(", world"), Chunk("", {Frag(0, "call_1", "read", "{\"path\"")}),
                                     WithUsage(Chunk("", {Frag(0, "", "", ":\"a\"}")}), "tool_calls", 5, 7, 12)};
  auto merged = ConcatStream(ChatStream::FromVector(chunks));
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  EXPECT_EQ(json(*merged), json(whole));
  // The same chunks followed by an error: the merge must report that error and not a message made
  // of what arrived before it.
  auto failed = ConcatStream(ChatStream::FromVector(chunks, Error("stream broke")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "stream broke");
}

}  // namespace
}  // namespace vantrel::platform::agentkit

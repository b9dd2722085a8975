/*
 * Checks the heartbeat's bookkeeping without a connection: which hello payloads give an interval,
 * and which frames move the sequence number. What a beat would send is read back through Payload
 * after each frame.
 */
#include "platform/wss/gateway.h"

#include <gtest/gtest.h>

namespace vantrel::platform::wss {
namespace {

TEST(GatewayPayloads, HelloIntervalsSequenceNumbersAndBeats) {
  struct HelloCase {
    json d;
    bool taken;
    bool has_interval;
  };
  for (const auto& c : std::vector<HelloCase>{
           {{{"heartbeat_interval", 41250}}, true, true},
           {{{"heartbeat_interval", 0}}, true, true},  // raised to the floor, never a spin
           {{{"heartbeat_interval", 1e12}}, true, true},
           {{{"heartbeat_interval", "41250"}}, false, false},
           {json::array({1}), false, false},
           {json(), false, false},
       }) {
    // A new Heartbeat for each case, so an interval accepted earlier can't make a refused hello
    // look as if it had one.
    Heartbeat beat;
    EXPECT_EQ(beat.OnHello(c.d), c.taken) << c.d.dump();
    EXPECT_EQ(beat.HasInterval(), c.has_interval) << c.d.dump();
    beat.Reset();
    EXPECT_FALSE(beat.HasInterval());
  }

  // One Heartbeat serves all the frames below, so their order matters: the 7 from the first frame
  // has to survive the five after it, and only the last one moves it to 12. The frame before that
  // is the same text without its closing brace.
  Heartbeat beat;
  EXPECT_EQ(beat.Payload(), R"({"d":null,"op":1})");
  struct FrameCase {
    std::string frame;
    bool payload;
    std::string beat_after;
  };
  for (const auto& c : std::vector<FrameCase>{
           {R"({"op":0,"s":7,"t":"X","d":{}})", true, R"({"d":7,"op":1})"},
           {R"({"op":11})", true, R"({"d":7,"op":1})"},          // no "s": the last one stays
           {R"({"op":0,"s":"8"})", true, R"({"d":7,"op":1})"},   // not a number
           {R"({"op":"0","s":9})", false, R"({"d":7,"op":1})"},  // not a payload: nothing noted
           {R"([1,2])", false, R"({"d":7,"op":1})"},
           {R"({"op":0,"s":12)", false, R"({"d":7,"op":1})"},
           {R"({"op":0,"s":12})", true, R"({"d":12,"op":1})"},
       }) {
    EXPECT_EQ(ReadPayload(c.frame, beat).has_value(), c.payload) << c.frame;
    EXPECT_EQ(beat.Payload(), c.beat_after) << c.frame;
  }
}

}  // namespace
}  // namespace vantrel::platform::wss

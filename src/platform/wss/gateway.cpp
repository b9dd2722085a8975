/*
 * Keeps a gateway connection alive while passing its frames on. OnHello sets the interval, Begin
 * starts the clock, and Pump then reads with a wait that ends when the next beat is due.
 * ReadPayload notes the sequence number that the following beat carries, and the caller must
 * report acknowledgements through Acknowledged, or the next due beat ends Pump.
 */
#include "platform/wss/gateway.h"

#include <algorithm>

namespace vantrel::platform::wss {

using namespace std::chrono_literals;

bool Heartbeat::OnHello(const json& d) {
  if (!d.is_object() || !d.contains("heartbeat_interval") || !d["heartbeat_interval"].is_number()) {
    return false;
  }
  double ms = d["heartbeat_interval"].get<double>();
  // Clamped as a double before the cast, so a huge value can't overflow the integer: 0 becomes 100
  // and 1e12 becomes 300000.
  interval_ = std::chrono::milliseconds(static_cast<int64_t>(std::clamp(ms, 100.0, 300000.0)));
  return true;
}

std::optional<json> ReadPayload(const std::string& frame, Heartbeat& beat) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so falls out
  // at the next check.
  json j = json::parse(frame, nullptr, false);
  if (!j.is_object() || !j.contains("op") || !j["op"].is_number_integer()) return std::nullopt;
  if (j.contains("s") && j["s"].is_number_integer()) beat.seq = j["s"].get<int64_t>();
  return j;
}

void Heartbeat::Begin() {
  awaiting_ack_ = false;
  next_ = Clock::now() + interval_;
}

std::string Heartbeat::Payload() const {
  return R"({"d":)" + (seq ? std::to_string(*seq) : std::string("null")) + R"(,"op":1})";
}

PumpResult Pump(Conn& conn, Heartbeat& beat, const bool& asked,
                const std::function<void(const std::string&)>& on_frame) {
  {
    using Clock = Heartbeat::Clock;
    while (true) {
      if (asked) return {PumpEnd::kAsked};
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(beat.next_ - Clock::now());
      auto r = conn.Read(std::max(wait, 0ms));
      switch (r.status) {
        case ReadStatus::kMessage:
          on_frame(r.data);
          break;
        case ReadStatus::kTimeout:
          // The wait is cut to whole milliseconds, so with 0.6 ms left Read gets 0 and may time
          // out early. The loop then goes round again instead of beating too soon.
          if (Clock::now() < beat.next_) break;
          if (beat.awaiting_ack_) return {PumpEnd::kNoAck};
          if (auto st = conn.Write(beat.Payload()); !st) {
            return {PumpEnd::kBeatFailed, 0, st.error().Message()};
          }
          beat.awaiting_ack_ = true;
          beat.next_ = Clock::now() + beat.interval_;
          break;
        case ReadStatus::kInterrupted:
          return {PumpEnd::kInterrupted};
        case ReadStatus::kClosed:
          return {PumpEnd::kClosed, r.close_code, r.error};
      }
    }
  }
}

}  // namespace vantrel::platform::wss

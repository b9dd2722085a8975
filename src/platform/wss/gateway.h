// What the chat gateways (Discord's, QQ's) share over a Conn: payloads of
// {"op", "d", "s", "t"}, a hello (op 10) that gives the heartbeat interval,
// heartbeats (op 1) carrying the last sequence number, acknowledged by op 11.
// The session around them (identify, resume, reconnects, their logs) is
// the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "platform/wss/wss.h"

namespace vantrel::platform::wss {

// Why Pump returned.
enum class PumpEnd {
  kAsked,        // the caller's flag asked for a new connection
  kNoAck,        // a beat fell due with the last one unacknowledged
  kBeatFailed,   // a beat could not be written (error)
  kInterrupted,  // Interrupt: the session is being stopped
  kClosed,       // the connection ended (close_code, error)
};
struct PumpResult {
  PumpEnd end = PumpEnd::kClosed;
  int close_code = 0;
  std::string error;
};

class Heartbeat;

// The payload a frame holds, its sequence number ("s") noted in beat;
// nullopt unless it is an object with an integer "op".
std::optional<json> ReadPayload(const std::string& frame, Heartbeat& beat);

// Reads frames into on_frame and beats when due, until one of the ends
// above. `asked` is checked before every read; on_frame may set it.
PumpResult Pump(Conn& conn, Heartbeat& beat, const bool& asked,
                const std::function<void(const std::string&)>& on_frame);

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // The last sequence number seen, sent with each beat.
  std::optional<int64_t> seq;

  // Takes the interval of a hello's d, kept within 100 ms .. 5 min (a zero
  // or absurd one would spin or never beat). False when d gives none.
  bool OnHello(const json& d);
  bool HasInterval() const { return interval_.count() > 0; }
  // Forgets the interval, for a new connection.
  void Reset() { interval_ = std::chrono::milliseconds(0); }
  // The first beat falls due one interval from now.
  void Begin();
  void Acknowledged() { awaiting_ack_ = false; }
  // The op 1 payload.
  std::string Payload() const;

 private:
  friend PumpResult Pump(Conn&, Heartbeat&, const bool&,
                         const std::function<void(const std::string&)>&);
  std::chrono::milliseconds interval_{0};
  Clock::time_point next_;
  bool awaiting_ack_ = false;
};

}  // namespace vantrel::platform::wss

/*
 * Keeps one bot's gateway connection going: Run alternates between Connect, which dials and gets
 * through the handshake, and Pump, which reads until the connection ends. Frames read in either
 * phase go through handleFrame, which takes hello and heartbeat acks itself and gives other
 * opcodes to the Protocol. The Protocol answers by setting ready or reconnect, plain flags for the
 * session's thread that the waits test between reads. Cancel may come from another thread, so
 * conn_ is reached under mu_ and a stop callback interrupts a blocked read.
 */
#include "channels/gateway/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "log/log.h"
#include "platform/http/client.h"
#include "platform/wss/wss.h"

namespace vantrel::channels::gateway {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With the default first delay of 1 s, failed tries wait 1, 2, 4, 8, 16 and 32 s, then 60 s
// instead of 64.
constexpr std::chrono::milliseconds kMaxReconnectDelay = 60s;

}  // namespace

Session::Session(Options options, Protocol& protocol, const Context& parent)
    : options_(std::move(options)), protocol_(protocol) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  // Runs on the thread that cancels and takes mu_, so nothing may cancel while holding mu_.
  on_stop_.emplace(ctx_.StopToken(), std::function<void()>([this] {
                     std::lock_guard lock(mu_);
                     if (conn_) conn_->Interrupt();
                   }));
}

// The callback goes first: its reset waits for one running on another thread, and cancel_ then
// can't call into a session being destroyed.
Session::~Session() {
  on_stop_.reset();
  cancel_();
}

bool Session::authClose(int code) const {
  return std::find(options_.auth_closes.begin(), options_.auth_closes.end(), code) !=
         options_.auth_closes.end();
}

// The caller's own reference keeps the connection alive through a read or write, even if
// CloseConnection drops conn_ meanwhile.
std::shared_ptr<platform::wss::Conn> Session::current() {
  std::lock_guard lock(mu_);
  return conn_;
}

Status Session::Dial(bool resume) {
  auto url = protocol_.URL(*this, resume);
  if (!url) return tl::unexpected(url.error());
  platform::wss::DialOptions o;
  o.url = *url;
  o.ca_file = options_.ca_file;
  o.proxy_url = options_.proxy;
  o.timeout = 30s;
  auto conn = platform::wss::Conn::Dial(o);
  if (!conn) return FailWrap(options_.name + ": gateway", conn.error());
  {
    std::lock_guard lock(mu_);
    conn_ = *conn;
  }
  // A cancel during the dial found no new connection to interrupt. One that comes after conn_ is
  // set reaches it through the callback, so checking here, after the set, leaves no gap.
  if (ctx_.Done()) (*conn)->Interrupt();
  return Ok();
}

// Handles frames until done() holds. The deadline is set once, so other traffic can't extend it:
// with 30 s, a frame handled at 12 s leaves 18 s for the next read. A read that merely times out
// goes round again and fails on the time left.
Status Session::await(const std::function<bool()>& done, const char* what, bool before_hello) {
  auto conn = current();
  auto until = Clock::now() + options_.hello_timeout;
  while (!done() && !reconnect) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return Fail(fmt::format("{}: gateway: no {}", options_.name, what));
    auto r = conn->Read(left);
    if (r.status == platform::wss::ReadStatus::kMessage) {
      handleFrame(r.data);
    } else if (r.status == platform::wss::ReadStatus::kClosed) {
      // Kept even though the wait fails, since Run asks Refused() whether to retry.
      close_code = r.close_code;
      if (before_hello && !options_.closed_before_hello.empty()) {
        return Fail(fmt::format("{}: gateway {} ({}): {}", options_.name,
                                options_.closed_before_hello, r.close_code, r.error));
      }
      return Fail(fmt::format("{}: gateway closed the session ({}): {}", options_.name,
                              r.close_code,
                              authClose(r.close_code) ? "authentication failed" : r.error));
    } else if (r.status == platform::wss::ReadStatus::kInterrupted) {
      return Fail(options_.name + ": gateway: canceled");
    }
  }
  // Checked even when done() holds: a connection the gateway wants replaced counts as failed.
  if (reconnect) return Fail(options_.name + ": gateway asked for a new session");
  return Ok();
}

Status Session::Connect(bool resume) {
  if (!current()) {
    if (auto st = Dial(resume); !st) return st;
  }
  // Clears what the last connection left. A stale reconnect would fail the first wait at once.
  beat.Reset();
  ready = false;
  reconnect = false;
  close_code = 0;
  // Hello, then READY, each within a bound: a silent gateway can't hold the
  // channel. handleFrame sets the interval on hello.
  if (auto st = await([&] { return beat.HasInterval(); }, "hello", true); !st) return st;
  beat.Begin();
  auto wait_ready = protocol_.Greet(*this, resume);
  if (!wait_ready) return tl::unexpected(wait_ready.error());
  // No wait for READY means success as soon as the greeting is written; a gateway that then
  // rejects it shows up in Pump.
  if (!*wait_ready) return Ok();
  return await([&] { return ready; }, "ready", false);
}

Status Session::Write(const std::string& text) {
  auto conn = current();
  if (!conn) return Fail(options_.name + ": gateway: not connected");
  if (auto st = conn->Write(text); !st) return FailWrap(options_.name + ": gateway", st.error());
  return Ok();
}

void Session::handleFrame(const std::string& frame) {
  auto payload = platform::wss::ReadPayload(frame, beat);
  if (!payload) {
    log::Printf("[{}] gateway frame dropped: not a gateway payload ({} bytes)", options_.name,
                frame.size());
    return;
  }
  const json& j = *payload;
  const json empty = json::object();
  // A payload without d gives the protocol an empty object, but an explicit null is passed on as
  // null.
  const json& d = j.contains("d") ? j["d"] : empty;
  // A throw, from an op of the wrong type or from the protocol's OnPayload, costs this one frame
  // and not the session.
  try {
    int op = j["op"].get<int>();
    switch (op) {
      case 10:
        if (!beat.OnHello(d)) {
          log::Printf("[{}] gateway hello without a heartbeat interval", options_.name);
        }
        break;
      case 11:
        beat.Acknowledged();
        break;
      default:
        if (!protocol_.OnPayload(*this, op, j, d)) {
          log::Printf("[{}] gateway opcode {} ignored", options_.name, op);
        }
    }
  } catch (const std::exception& e) {
    log::Printf("[{}] gateway frame dropped: {}", options_.name, e.what());
  }
}

bool Session::Pump() {
  auto conn = current();
  if (!conn) return true;
  using platform::wss::PumpEnd;
  auto r = platform::wss::Pump(*conn, beat, reconnect,
                               [&](const std::string& frame) { handleFrame(frame); });
  switch (r.end) {
    case PumpEnd::kAsked:
      log::Printf("[{}] {}", options_.name, options_.asked_log);
      return true;
    case PumpEnd::kNoAck:
      log::Printf("[{}] gateway stopped acknowledging heartbeats, reconnecting", options_.name);
      return true;
    case PumpEnd::kBeatFailed:
      log::Printf("[{}] gateway heartbeat: {}", options_.name, r.error);
      return true;
    // Interrupts come from the context's end, so there is nothing to retry or log.
    case PumpEnd::kInterrupted:
      return false;
    case PumpEnd::kClosed:
      break;
  }
  // Only kClosed gets here. The code is stored before returning because Run reads it through
  // Refused().
  close_code = r.close_code;
  if (authClose(r.close_code)) {
    log::Printf("[{}] gateway closed the session ({}): authentication failed{}", options_.name,
                r.close_code, options_.auth_close_log_suffix);
    return false;
  }
  log::Printf("[{}] gateway connection lost ({}): {}", options_.name, r.close_code, r.error);
  return true;
}

// Takes the connection out under mu_ but closes it after unlocking, so a cancel needn't sit out
// the close wait. With conn_ empty, the next Connect dials.
void Session::CloseConnection(int code, std::chrono::milliseconds wait) {
  std::shared_ptr<platform::wss::Conn> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(conn_);
    conn_.reset();
  }
  if (old) old->Close(code, wait);
}

RunEnd Session::Run(bool connected) {
  RunEnd end;
  try {
    auto delay = options_.reconnect_delay;
    // Starting unconnected, tries identify afresh until one connection has been made; from then on
    // each asks to resume.
    bool resume = connected;
    while (!ctx_.Done()) {
      if (!connected) {
        auto st = Connect(resume);
        if (!st) {
          end.error = st.error().Message();
          if (ctx_.Done() || Refused()) break;
          log::Printf("[{}] {}: {}", options_.name, options_.reconnect_failed_log, end.error);
          // Not 1000: that would end a session we mean to resume.
          CloseConnection(4000, 1s);
          if (!ctx_.SleepFor(delay)) break;
          delay = std::min(delay * 2, kMaxReconnectDelay);
          continue;
        }
        // An earlier failure that was overcome must not be reported when a working session is
        // later canceled.
        end.error.clear();
        delay = options_.reconnect_delay;
      }
      if (!Pump()) {
        // Pump returns false for a cancel too; close_code is then still 0, so the error stays
        // empty.
        if (Refused()) {
          end.error =
              fmt::format("gateway closed the session ({}): authentication failed", close_code);
        }
        break;
      }
      CloseConnection(4000, 1s);
      connected = false;
      resume = true;
      if (!ctx_.SleepFor(delay)) break;
      // Lasts only until a connection is made: after a loss the wait is 1 s, then 2 s if that try
      // fails, and 1 s again after the next success.
      delay = std::min(delay * 2, kMaxReconnectDelay);
    }
  } catch (const std::exception& e) {
    end.error = e.what();
    end.thrown = true;
  }
  // Reached on a cancel, a refusal and a caught exception alike; 1000 because no resume will
  // follow.
  CloseConnection(1000, 2s);
  return end;
}

// Returns the variable's value only if the client uses that same proxy for api_base. The log gets
// the masked URL, since a proxy URL can hold a password, while the caller gets it whole.
std::string GatewayProxy(const std::string& name, platform::http::Client& http,
                         const std::string& api_base) {
  const char* p = std::getenv("VANTREL_PROXY_URL");
  if (p == nullptr || *p == '\0' || http.ProxyFor(api_base) != p) return "";
  log::Printf("[{}] using proxy: {}", name, platform::wss::MaskURL(p));
  return p;
}

}  // namespace vantrel::channels::gateway

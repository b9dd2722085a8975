// The WeChat QR login under /api/vantrel/channels/wechat/qrcode: start a
// login (answering with the code to show), follow its status, and the PNG of
// any shown code (also those of the channel's own logins). Progress also goes
// to every open web UI as "wechat_status" messages.
#pragma once

#include <chrono>

#include "server/engine/engine.h"

namespace vantrel::server::handler {

void RegisterWechatQRRoutes(engine::Engine& e);

// Program start: a fresh QR store with its cleanup task.
void InitWechatQR();
// Shutdown: ends the login in progress (waiting for its task) and the
// store's cleanup task.
void ShutdownWechatQR();

// Tests: how long the start route waits for a code (3 s) and the pause
// between a login's status polls (2 s).
void SetWechatQRTimesForTest(std::chrono::milliseconds wait, std::chrono::milliseconds poll);

}  // namespace vantrel::server::handler

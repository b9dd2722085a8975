// The C interface of vantrel_wss, the module that holds our WebSocket client
// over TLS. asio's TLS calls OpenSSL directly, so the client lives in a
// module opened on the first connection: a backend without a gateway-based
// channel never maps libssl. Plain C types only: the module shares no code,
// globals or allocator-owned objects with the program.
#pragma once

#include <stddef.h>

extern "C" {

typedef struct VantrelWs VantrelWs;

// Receives a piece of bytes: a message, or an error text.
typedef void (*VantrelWsSink)(void* ctx, const char* data, size_t size);

struct VantrelWsOptions {
  // "ws://host[:port]/path" or "wss://...".
  const char* url;
  // A PEM file of the certificates to trust instead of the system's bundle;
  // "" or null for the system's.
  const char* ca_file;
  // "http://[user:pass@]host:port" to tunnel through with CONNECT; "" for none.
  const char* proxy_url;
  // Extra handshake headers, "Name: value" lines joined by "\n".
  const char* headers;
  // The largest message read; a bigger one ends the connection.
  size_t max_message;
  // The bound of the connect, the proxy exchange and each handshake.
  int timeout_ms;
};

// read's outcomes.
#define VANTREL_WS_MESSAGE 1
#define VANTREL_WS_TIMEOUT 0
#define VANTREL_WS_INTERRUPTED 2
#define VANTREL_WS_CLOSED (-1)

struct VantrelWsApi {
  // The interface version below; a module of another version is refused.
  int version;
  // Null on failure, with the reason given to err.
  VantrelWs* (*open)(const VantrelWsOptions* options, VantrelWsSink err, void* err_ctx);
  // Waits up to timeout_ms for the next message (to msg). CLOSED when the
  // peer closed (its code in *close_code) or the connection failed (the
  // reason to err, *close_code 0). INTERRUPTED once interrupt was called.
  int (*read)(VantrelWs* ws, int timeout_ms, VantrelWsSink msg, void* msg_ctx, int* close_code,
              VantrelWsSink err, void* err_ctx);
  // Sends one text message; 0 on failure, with the reason to err.
  int (*write)(VantrelWs* ws, const char* data, size_t size, VantrelWsSink err, void* err_ctx);
  // Sends a close frame with code and waits up to timeout_ms for the peer's.
  void (*close)(VantrelWs* ws, int code, int timeout_ms);
  // The one call allowed from another thread: a waiting or later read returns
  // INTERRUPTED, a connect in progress fails.
  void (*interrupt)(VantrelWs* ws);
  void (*free)(VantrelWs* ws);
};

#define VANTREL_WS_API_VERSION 1
#define VANTREL_WS_ENTRY "vantrel_wss_api"

// The module's one exported symbol.
const VantrelWsApi* vantrel_wss_api(void);
}

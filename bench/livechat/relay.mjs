// The peer of the live-chat latency bench: the least a relay does between a
// WebSocket client and a streamed model call. It serves /ws on 127.0.0.1,
// takes a "chat" frame, calls the model's chat completions with stream on,
// and sends one frame per streamed chunk.
//
//   node relay.mjs <node_modules folder> <model base URL>
// prints "listening <port>" once it serves.
import { createRequire } from 'node:module';
import http from 'node:http';

const [modules, base] = process.argv.slice(2);
const require = createRequire(`${modules}/`);
const { WebSocketServer } = require('ws');

const model = new URL(`${base}/chat/completions`);

function chat(socket, frame) {
  const body = JSON.stringify({
    model: 'bench',
    stream: true,
    messages: [{ role: 'user', content: frame.message }],
  });
  const req = http.request(model, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) },
  });
  req.on('response', (res) => {
    res.setEncoding('utf8');
    let pending = '';
    res.on('data', (text) => {
      pending += text;
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        const event = pending.slice(0, end);
        pending = pending.slice(end + 2);
        for (const line of event.split('\n')) {
          if (!line.startsWith('data:')) continue;
          const data = line.slice(5).trim();
          if (data === '[DONE]') continue;
          const delta = JSON.parse(data).choices?.[0]?.delta;
          if (!delta || !delta.content) continue;
          socket.send(JSON.stringify({
            type: 'content', session_id: frame.session_id, content: delta.content,
            is_partial: true,
          }));
        }
      }
    });
    res.on('end', () => {
      socket.send(JSON.stringify({ type: 'processing_end', session_id: frame.session_id }));
    });
  });
  req.on('error', (err) => {
    socket.send(JSON.stringify({ type: 'error', session_id: frame.session_id, error: String(err) }));
  });
  req.end(body);
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
wss.on('listening', () => console.log(`listening ${wss.address().port}`));
wss.on('connection', (socket) => {
  socket.send(JSON.stringify({ type: 'connected' }));
  socket.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.type === 'chat') chat(socket, frame);
  });
});

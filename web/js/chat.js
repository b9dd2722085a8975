// The browser chat: one session over /ws. Streamed text is appended as it
// arrives; approvals and questions are answered with the stop number the
// server sent, so a late click can never answer a later question. After a
// reconnect the page resumes after the last stream event it got.
import { socketURL } from './app.js';

const log = document.getElementById('log');
const input = document.getElementById('message');
const agentInput = document.getElementById('agent');
const sessionID = sessionStorage.getItem('session_id') || crypto.randomUUID();
sessionStorage.setItem('session_id', sessionID);
let socket;
let current = null;  // the element receiving streamed text
let lastEventID = null;  // the newest stream event of the current turn
const cards = new Map();  // open approval and question cards by stop number

function line(cls, text) {
  const div = document.createElement('div');
  div.className = 'entry ' + cls;
  div.textContent = text;
  log.append(div);
  log.scrollTop = log.scrollHeight;
  return div;
}

function send(msg) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(msg));
}

// Cards of a stop that is over (answered, or its turn ended) take no clicks.
function closeCards() {
  for (const box of cards.values()) box.querySelectorAll('button').forEach((x) => { x.disabled = true; });
  cards.clear();
}

function choices(ev, buttons, answer) {
  // A stop shown again after a reconnect keeps its one card.
  if (ev.interrupt_seq !== undefined && cards.has(ev.interrupt_seq)) return;
  const box = line('notice', ev.message || ev.question || '');
  if (ev.interrupt_seq !== undefined) cards.set(ev.interrupt_seq, box);
  for (const [label, value] of buttons) {
    const b = document.createElement('button');
    b.textContent = label;
    b.addEventListener('click', () => {
      box.querySelectorAll('button').forEach((x) => { x.disabled = true; });
      cards.delete(ev.interrupt_seq);
      send({ ...answer(value), session_id: sessionID, interrupt_seq: ev.interrupt_seq });
    });
    box.append(document.createElement('br'), b);
  }
}

function onEvent(ev) {
  if (typeof ev.stream_event_id === 'number') {
    // Ids count from 0 in each turn: a turn's first event starts the count again.
    if (ev.type === 'processing_start' || lastEventID === null || ev.stream_event_id > lastEventID) {
      lastEventID = ev.stream_event_id;
    }
  }
  switch (ev.type) {
    case 'processing_start':
      closeCards();
      break;
    case 'stream_chunk':
      if (!current || current.dataset.agent !== (ev.agent_name || '')) {
        current = line('agent', '');
        current.dataset.agent = ev.agent_name || '';
      }
      current.textContent += ev.content || '';
      break;
    case 'message':
      if (ev.content) line('agent', ev.content);
      current = null;
      break;
    case 'tool_result':
      line('tool', '工具结果: ' + (ev.content || '').slice(0, 500));
      current = null;
      break;
    case 'approval_required':
      choices(ev, [['拒绝', 0], ['允许一次', 1], ['始终允许此项', 2], ['允许全部同类', 3]],
              (decision) => ({ type: 'approval', decision }));
      break;
    case 'ask_questions':
      choices(ev, (ev.options || ['确定']).map((o) => [typeof o === 'string' ? o : (o.label || ''), o]),
              (o) => ({ type: 'ask_response', ask_selected: [typeof o === 'string' ? o : (o.label || '')] }));
      break;
    case 'error':
      // The turn's own error ends it; a refused answer leaves the cards.
      if (typeof ev.stream_event_id === 'number') closeCards();
      line('error', ev.error || ev.message || '出错了');
      break;
    case 'processing_end':
    case 'cancelled':
      closeCards();
      current = null;
      // A resume that found no running turn says so; news only to a page
      // that followed one.
      if (ev.type === 'processing_end' && typeof ev.stream_event_id !== 'number' && lastEventID === null) break;
      line('notice', ev.message || ev.type);
      break;
    default:
      break;
  }
}

function connect() {
  socket = new WebSocket(socketURL('/ws'));
  socket.addEventListener('open', () => {
    const msg = { type: 'resume', session_id: sessionID };
    if (lastEventID !== null) msg.last_event_id = lastEventID;
    send(msg);
  });
  socket.addEventListener('message', (m) => {
    try { onEvent(JSON.parse(m.data)); } catch (e) { /* a frame that is not JSON is ignored */ }
  });
  socket.addEventListener('close', () => setTimeout(connect, 2000));
}

document.getElementById('composer').addEventListener('submit', (e) => {
  e.preventDefault();
  const text = input.value.trim();
  if (!text) return;
  line('user', text);
  current = null;
  closeCards();
  lastEventID = null;
  send({ type: 'chat', session_id: sessionID, message: text, agent_name: agentInput.value.trim() });
  input.value = '';
});
document.getElementById('cancel').addEventListener('click', () => send({ type: 'cancel', session_id: sessionID }));
connect();

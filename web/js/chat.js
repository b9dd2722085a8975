// The browser chat: one session over /ws. Streamed text is appended as it
// arrives; approvals and questions are answered with the stop number the
// server sent, so a late click can never answer a later question. After a
// reconnect the page resumes after the last stream event it got.
import { api, revealHidden, socketURL } from './app.js';
import { StreamingMarkdown } from './markdown.js';

const log = document.getElementById('log');
const input = document.getElementById('message');
const agentInput = document.getElementById('agent');
const sessionID = sessionStorage.getItem('session_id') || crypto.randomUUID();
sessionStorage.setItem('session_id', sessionID);
let socket;
let current = null;  // the element receiving streamed text
let lastEventID = null;  // the newest stream event of the current turn
let failed = false;  // the current turn ended in an error
const cards = new Map();  // open approval and question cards by stop number
// Where each live model stream's text began, by stream base: the entry and
// its text's length then. A try the model is asked for again is taken back.
const streams = new Map();

// A chunk's stream id is its stream's base, then "|seg:…".
function streamBase(id) {
  return typeof id === 'string' && id.includes('|seg:') ? id.slice(0, id.indexOf('|seg:')) : '';
}

function retract(base) {
  const parts = streams.get(base) || [];
  streams.delete(base);
  for (const { div, from } of parts.reverse()) {
    div.md.source = div.md.source.slice(0, from);
    if (div.md.source) {
      div.md.flush();
    } else {
      div.remove();
      if (current === div) current = null;
    }
  }
}

function line(cls, text) {
  const div = document.createElement('div');
  div.className = 'entry ' + cls;
  div.textContent = text;
  log.append(div);
  log.scrollTop = log.scrollHeight;
  return div;
}

// An agent's text, rendered as Markdown as it streams.
function agentEntry(agent) {
  const div = line('agent', '');
  div.dataset.agent = agent || '';
  div.md = new StreamingMarkdown(div);
  div.md.wrap = (render) => {
    const stick = log.scrollHeight - log.scrollTop - log.clientHeight < 80;
    render();
    if (stick) log.scrollTop = log.scrollHeight;
  };
  return div;
}

// Frames written while the socket is (re)connecting wait for it, in order:
// a message typed right after the page loads is sent, not lost.
const waiting = [];
function send(msg) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(msg));
  else waiting.push(msg);
}

// Cards of a stop that is over (answered, or its turn ended) take no clicks.
function closeCards() {
  for (const box of cards.values()) box.querySelectorAll('button').forEach((x) => { x.disabled = true; });
  cards.clear();
}

function choices(ev, buttons, answer) {
  // A stop shown again after a reconnect keeps its one card.
  if (ev.interrupt_seq !== undefined && cards.has(ev.interrupt_seq)) return;
  const box = line('notice stop', revealHidden(ev.message || ev.question || ''));
  if (ev.interrupt_seq !== undefined) cards.set(ev.interrupt_seq, box);
  const row = document.createElement('div');
  row.className = 'choices';
  box.append(row);
  for (const [label, value] of buttons) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = revealHidden(label);
    // Declining is the quiet choice, never the one that stands out.
    if (value === 0) b.className = 'secondary';
    b.addEventListener('click', () => {
      box.querySelectorAll('button').forEach((x) => { x.disabled = true; });
      cards.delete(ev.interrupt_seq);
      send({ ...answer(value), session_id: sessionID, interrupt_seq: ev.interrupt_seq });
    });
    row.append(b);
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
      failed = false;
      streams.clear();
      break;
    case 'stream_chunk':
      if (!current || current.dataset.agent !== (ev.agent_name || '')) current = agentEntry(ev.agent_name);
      {
        const base = streamBase(ev.stream_id);
        const parts = streams.get(base) || [];
        if (base && !parts.some((p) => p.div === current)) {
          parts.push({ div: current, from: current.md.source.length });
          streams.set(base, parts);
        }
      }
      current.md.append(ev.content || '');
      break;
    case 'action':
      // A cut try of a model call that is asked again: the retry's answer
      // replaces what the try showed.
      if (ev.action_type === 'retry') retract(ev.stream_id);
      break;
    case 'message':
      if (ev.content) agentEntry(ev.agent_name).md.append(ev.content);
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
    case 'error': {
      // The turn's own error ends it; a refused answer leaves the cards.
      if (typeof ev.stream_event_id === 'number') closeCards();
      current = null;
      // The turn's own error, or a run's final one (then the turn still
      // ends with processing_end): the turn failed. A single agent's run
      // reports its final error and the turn its own: one line of it.
      const ending = typeof ev.stream_event_id === 'number' && (!('agent_name' in ev) || ev.is_final);
      if (ending && failed) break;
      if (ending) failed = true;
      line('error', (ev.error || ev.message || '出错了') +
           (failed ? '\n本轮对话失败：请检查模型的 API Key / 接口地址（在桌面版设置或配置文件的 models 中）后重试。' : ''));
      break;
    }
    case 'processing_end':
    case 'cancelled':
      // A resume that found no running turn says so; news only to a page
      // that followed one. It can come after this page's first message, so
      // it closes nothing of the turn that message started.
      if (ev.type === 'processing_end' && typeof ev.stream_event_id !== 'number' && lastEventID === null) break;
      closeCards();
      current = null;
      if (!failed || ev.type === 'cancelled') line('done', ev.message || ev.type);
      refreshSessions();
      break;
    case 'artifacts_updated':
      // Sent once the turn's session is saved: the list has it now.
      refreshSessions();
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
    for (const m of waiting.splice(0)) send(m);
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
input.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    document.getElementById('composer').requestSubmit();
  }
});

// The session list: another session opens in this page (a reload keeps
// one socket per page and its resume as it is).
const sessionList = document.getElementById('sessions');
function openSession(id) {
  sessionStorage.setItem('session_id', id);
  window.location.reload();
}
async function refreshSessions() {
  let list = [];
  try { list = ((await api('/api/vantrel/sessions')).data || {}).sessions || []; } catch (e) { return []; }
  list.sort((a, b) => String(b.mod_time).localeCompare(String(a.mod_time)));
  sessionList.replaceChildren(...list.slice(0, 100).map((x) => {
    const li = document.createElement('li');
    li.textContent = x.title || '未命名会话';
    li.title = x.title || '';
    li.dataset.id = x.session_id;
    if (x.session_id === sessionID) {
      li.className = 'current';
      document.getElementById('session-title').textContent = x.title || '新会话';
    }
    li.addEventListener('click', () => openSession(x.session_id));
    return li;
  }));
  return list;
}
document.getElementById('new-session').addEventListener('click', () => openSession(crypto.randomUUID()));
document.getElementById('logout').addEventListener('click', () => {
  localStorage.removeItem('ql_token');
  document.cookie = 'ql_token=; path=/; max-age=0; SameSite=Lax';
  window.location.href = '/login';
});

// The saved history; of a running turn only up to its own message, the
// resume sends the rest.
async function showHistory() {
  let data;
  try {
    const body = await api('/api/vantrel/sessions/' + encodeURIComponent(sessionID) + '?limit=200');
    if (!body || body.code !== 0) return;
    data = body.data || {};
  } catch (e) { return; }
  const messages = data.messages || [];
  let upto = messages.length;
  if (data.active_task) {
    messages.forEach((m, i) => { if (m.agent_name === '用户') upto = i + 1; });
  }
  for (const m of messages.slice(0, upto)) {
    const text = (m.events || []).filter((e) => e.type === 'text').map((e) => e.content || '').join('');
    if (m.agent_name === '用户') {
      line('user', text || (m.contents || []).filter((p) => p.type === 'text').map((p) => p.text).join('\n'));
    } else if (text) {
      agentEntry(m.agent_name).md.append(text);
    }
  }
}

// A new session has no history to read yet.
refreshSessions()
  .then((list) => (list.some((x) => x.session_id === sessionID) ? showHistory() : null))
  .finally(connect);

// The chat view: one socket to /ws for every session of this window. A turn's
// events carry their number in the turn (stream_event_id, 0 for its start).
// A running turn is shown as the saved history up to the turn's own message,
// then the turn's events: a new socket (after a reload, in another window)
// asks for all of them (a resume without a number); this socket, which only
// ever goes on after what it was sent, shows what the page kept of them. The saved
// history's part of the turn is never shown, so every event shows once.
import { socketURL } from './app.js';
import { call } from './api.js';
import { dropTarget, el, failText } from './dom.js';
import { attachMentions, mentionedAgent } from './mentions.js';
import { mountQuestions } from './questions.js';
import { schedulePanel } from './schedules.js';
import { openModel } from './settings.js';
import { Transcript } from './transcript.js';

const USER_NAME = '用户';
const SESSION_KEY = 'vantrel.session';
const MODE_KEY = 'vantrel.mode';
// A turn with more events than this is not kept: going back to its session
// in this window then shows what comes after.
const MAX_KEPT_EVENTS = 20000;
const HISTORY_PAGE = 200;

export const MODES = [
  ['team', '团队模式'],
  ['deep', '深度模式'],
  ['custom', '自定义模式'],
  ['roundtable', '圆桌模式'],
];

let view;  // the view's elements
let transcript;
let socket = null;
let sessionID = null;
let opening = 0;  // guards against an older open finishing after a newer one
let ready = null;  // the session whose history is shown; its events show live
let unsaved = null;  // a new session the backend does not know yet
const turns = new Map();  // running turns by session: {events, lastID, kept}
// The last event number of each session's turn that ended: what its stream
// sends after the end (artifacts_updated) starts no turn.
const ended = new Map();
const listeners = new Set();
let agentList = [];  // the agents as last listed, for @ mentions

export function onSessionChange(fn) { listeners.add(fn); }

function notify() { for (const fn of listeners) fn(sessionID); }

export function currentSession() { return sessionID; }

function newID() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function send(msg) {
  if (socket && socket.readyState === WebSocket.OPEN) {
    socket.send(JSON.stringify(msg));
    return true;
  }
  return false;
}

// Resolves true once the socket is open: a message written while it still
// connects (just after the window opened, or on a reconnect) waits for it;
// false when there is no connection to wait for.
function opened() {
  const ws = socket;
  if (ws && ws.readyState === WebSocket.OPEN) return Promise.resolve(true);
  if (!ws || ws.readyState !== WebSocket.CONNECTING) return Promise.resolve(false);
  return new Promise((resolve) => {
    ws.addEventListener('open', () => resolve(true), { once: true });
    ws.addEventListener('close', () => resolve(false), { once: true });
  });
}

function setRunning(running) {
  view.send.disabled = running;
  view.cancel.disabled = !running;
  view.root.classList.toggle('running', running);
}

function isRunning(sid) { return turns.has(sid); }

// A new turn's event list, or the one already kept for the session.
function turnOf(sid) {
  let t = turns.get(sid);
  if (!t) {
    t = { events: [], lastID: null, kept: true };
    turns.set(sid, t);
  }
  return t;
}

function endTurn(sid) {
  const t = turns.get(sid);
  if (t && t.lastID !== null) ended.set(sid, t.lastID);
  turns.delete(sid);
  if (sid === sessionID) {
    setRunning(false);
    transcript.closeDialogs();
  }
}

function keep(t, ev) {
  if (!t.kept) return;
  t.events.push(ev);
  if (t.events.length > MAX_KEPT_EVENTS) {
    t.kept = false;
    t.events = [];
  }
}

// A chunk's stream id is its stream's base, then "|seg:…"; a streamed tool
// call's reference is "tool|<base>|idx:<n>".
function streamBase(id) {
  return typeof id === 'string' && id.includes('|seg:') ? id.slice(0, id.indexOf('|seg:')) : '';
}

function refStream(ref) {
  if (typeof ref !== 'string' || !ref.startsWith('tool|stream|')) return '';
  return ref.slice(5, ref.lastIndexOf('|idx:'));
}

// The backend's own English notices, as the page shows them; the frames
// keep their texts (the page matches some of them). Any other text is shown
// as it came.
const NOTICES = {
  'too far behind': '连接落后太多，中间的部分输出已丢失；本轮结束后重新打开会话可看到完整记录',
  'no pending approval request': '没有待审批的请求（可能已处理或已结束）',
  'no pending ask request': '没有待回答的提问（可能已处理或已结束）',
  'answer is for another interrupt': '这个回答属于另一次请求，未被采用',
  'invalid message format': '消息格式无效',
  'unknown message type': '未知的消息类型',
  'session_id is required': '缺少会话 ID',
  'invalid session ID': '会话 ID 无效',
  'message or contents is required': '请输入消息内容',
  'too many running turns': '同时运行的对话过多，请稍后再试',
  'session has a running task, stop it first': '该会话仍有任务在运行，请先停止',
};

function noticeText(text) {
  return Object.hasOwn(NOTICES, text) ? NOTICES[text] : text;
}

// Shows one live event of the current session.
function show(ev) {
  // The wait for the model's first word ends with anything but the start.
  if (transcript.waiting && ev.type !== 'processing_start') {
    transcript.waiting.remove();
    transcript.waiting = null;
  }
  switch (ev.type) {
    case 'processing_start':
      transcript.closeDialogs();
      transcript.failed = false;
      break;
    case 'reasoning_chunk':
      transcript.reasoning(ev.agent_name, ev.content, streamBase(ev.stream_id));
      break;
    case 'stream_chunk':
      transcript.text(ev.agent_name, ev.content, streamBase(ev.stream_id));
      break;
    case 'message':
      transcript.reasoning(ev.agent_name, ev.reasoning_content);
      transcript.text(ev.agent_name, ev.content);
      for (const c of ev.tool_calls || []) transcript.toolCall(c, ev.agent_name);
      transcript.block = null;
      break;
    case 'tool_calls_preparing':
    case 'tool_calls':
      for (const c of ev.tool_calls || []) transcript.toolCall(c, ev.agent_name, refStream(ev.tool_call_ref));
      break;
    case 'tool_calls_args_delta':
      transcript.toolArgs(ev);
      break;
    case 'tool_result_chunk':
      transcript.toolResult(ev, true);
      break;
    case 'tool_result':
      transcript.toolResult(ev, false);
      break;
    case 'approval_required':
      transcript.approval(ev);
      break;
    case 'ask_questions':
      transcript.ask(ev);
      break;
    case 'action':
      // A cut try of a model call that is asked again: the retry's answer
      // replaces all the try showed.
      if (ev.action_type === 'retry') transcript.retract(ev.stream_id);
      if (ev.action_type === 'transfer') transcript.notice('转交：' + (ev.content || ev.agent_name || ''));
      break;
    case 'error':
      // The turn's own error ends it; a run's error (it names its agent) is
      // one line of a turn that goes on.
      // A run's final error (is_final) fails the turn too: the backend
      // still ends such a turn with processing_end.
      if (typeof ev.stream_event_id === 'number' && (!('agent_name' in ev) || ev.is_final)) failed(noticeText(ev.error || ev.message));
      else transcript.error(noticeText(ev.error || ev.message));
      break;
    case 'processing_end':
      // A failed turn's end is not a success.
      if (!transcript.failed) transcript.notice(ev.message || '处理完成');
      break;
    case 'cancelled':
      transcript.notice(ev.message || '任务已取消');
      break;
    default:
      break;
  }
}

// A failed turn: the error, and where to mend it (the default model's
// key and address, in the settings).
// A turn's run may report its final error and the turn its own: one card.
function failed(text) {
  if (transcript.failed) return;
  transcript.failed = true;
  const open = el('button', { type: 'button', class: 'secondary', text: '打开设置',
                              onclick: () => { location.hash = 'settings'; } });
  const box = transcript.failure(text, '请在「设置」中检查模型的 API Key / 接口地址是否正确，然后重试。', open);
  call('/api/vantrel/config').then((cfg) => {
    const models = (cfg && cfg.models) || [];
    const m = models.find((x) => x.name === 'default') || models[0];
    if (!m) return;
    const hint = box.querySelector('.turn-error-hint');
    hint.textContent = `模型「${m.name}」（${m.model || '未填写模型'}，${m.base_url || '默认接口地址'}）调用失败：` +
        '请在「设置」中检查它的 API Key / 接口地址，可用「测试」确认连接。';
  }).catch(() => { /* the plain hint stays */ });
}

function onFrame(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (ev.type === 'agents_updated') {
    window.dispatchEvent(new CustomEvent('vantrel:agents-updated'));
    return;
  }
  if (ev.type === 'wechat_status') {
    window.dispatchEvent(new CustomEvent('vantrel:wechat-status', { detail: ev }));
    return;
  }
  const sid = ev.session_id;
  const current = sid === sessionID && ready === sessionID;
  if (typeof ev.stream_event_id !== 'number') {
    // The socket's own notices: a resume that found no running turn, a
    // cancel, a refused answer.
    if (!sid) {
      if (ev.type === 'error' && ready) transcript.error(noticeText(ev.error));
      return;
    }
    if (ev.type === 'processing_end') {
      const was = isRunning(sid);
      endTurn(sid);
      // It ended while nobody listened: the saved history is whole now.
      if (was && sid === sessionID) openSession(sid, { settled: true });
    } else if (ev.type === 'cancelled') {
      endTurn(sid);
      if (current) show(ev);
    } else if (ev.type === 'error' && current) {
      // An answer to a stop that is over: no dialog of it takes clicks.
      if (/^no pending /.test(ev.error || '')) transcript.closeDialogs();
      show(ev);
    }
    return;
  }
  const id = ev.stream_event_id;
  if (ev.type === 'processing_start') {
    ended.delete(sid);
  } else if (!turns.has(sid) && ended.has(sid)) {
    return;  // after its turn's end
  }
  const t = turnOf(sid);
  const stop = ev.type === 'approval_required' || ev.type === 'ask_questions';
  if (ev.type === 'processing_start') {
    t.events = [];
    t.kept = true;
    t.lastID = id;
  } else if (stop) {
    // A pending stop comes again after a resume, under its old number.
    if (t.events.some((e) => e.interrupt_seq === ev.interrupt_seq)) return;
    if (t.lastID === null || id > t.lastID) t.lastID = id;
  } else {
    if (t.lastID !== null && id <= t.lastID) return;  // had it already
    t.lastID = id;
  }
  keep(t, ev);
  if (stop && t.over > 0) {
    t.over--;
    transcript.answered.add(ev.interrupt_seq);
  }
  if (current) show(ev);
  // The turn's own end; a run's error event has an agent name and goes on.
  const over = ev.type === 'processing_end' || ev.type === 'cancelled' ||
      (ev.type === 'error' && !('agent_name' in ev));
  if (over) {
    endTurn(sid);
    window.dispatchEvent(new CustomEvent('vantrel:sessions-changed'));
    if (sid === sessionID) refreshTitle(sid);
  } else if (current) {
    setRunning(true);
  }
}

function resume(sid) {
  const t = turns.get(sid);
  const msg = { type: 'resume', session_id: sid };
  if (t && t.lastID !== null) msg.last_event_id = t.lastID;
  send(msg);
}

function connect() {
  const ws = new WebSocket(socketURL('/ws'));
  socket = ws;
  ws.addEventListener('open', () => {
    view.root.classList.remove('offline');
    for (const sid of turns.keys()) if (sid !== sessionID) resume(sid);
    if (sessionID && ready === sessionID && isRunning(sessionID)) resume(sessionID);
  });
  ws.addEventListener('message', (m) => {
    let ev;
    try { ev = JSON.parse(m.data); } catch (e) { return; }  // not JSON: ignored
    onFrame(ev);
  });
  ws.addEventListener('close', () => {
    if (socket !== ws) return;
    view.root.classList.add('offline');
    setTimeout(connect, 1500);
  });
}

// Shows the session: its saved history, then the running turn's own events
// when this window has them, and follows the turn.
export async function openSession(sid, { fresh = false, settled = false } = {}) {
  if (deleted.has(sid)) return newSession();
  const mine = ++opening;
  sessionID = sid;
  ready = null;
  try { sessionStorage.setItem(SESSION_KEY, sid); } catch (e) { /* storage off */ }
  notify();
  transcript.reset();
  setRunning(false);
  view.more.hidden = true;
  if (fresh) {
    view.title.textContent = '新会话';
    unsaved = sid;
    ready = sid;
    return;
  }
  // What this window kept of the session's running turn, if anything.
  const kept = turns.get(sid);
  const fromKept = Boolean(kept && kept.kept && kept.lastID !== null);
  let data;
  try {
    data = await call('/api/vantrel/sessions/' + encodeURIComponent(sid) + '?limit=' + HISTORY_PAGE);
  } catch (e) {
    if (mine !== opening) return;
    view.title.textContent = '新会话';
    ready = sid;
    // Not saved yet: new, or its first turn runs (then the resume shows it).
    if (!fromKept) unsaved = sid;
    if (!settled) follow(sid, fromKept);
    return;
  }
  if (mine !== opening) return;
  if (unsaved === sid) unsaved = null;
  // A finished turn's stream stays listed for a while: the resume tells.
  const active = data.active_task && !settled;
  if (!active) endTurn(sid);
  if (data.current_agent !== undefined) setAgent(data.current_agent);
  const answered = renderHistory(data.messages || [], data, active);
  ready = sid;
  if (active) follow(sid, fromKept, answered);
  refreshTitle(sid);
}

// Shows the running turn from its start: from what this socket kept, or
// asking for the events after the last one this page got (all of them when
// it got none: a resume without a number).
// The first `answered` stops of a replay are over already.
function follow(sid, fromKept, answered = 0) {
  if (fromKept) {
    for (const ev of turns.get(sid).events) show(ev);
  } else {
    const had = turns.get(sid);
    const lastID = had && had.lastID !== null ? had.lastID : null;
    turns.set(sid, { events: [], lastID, kept: true, over: answered });
  }
  setRunning(true);
  resume(sid);
}

// Returns how many stops of the running turn its history shows answered.
function renderHistory(messages, data, active) {
  let upto = messages.length;
  if (active) {
    // The running turn's part of the history comes as its events instead.
    let lastUser = -1;
    messages.forEach((m, i) => { if (m.agent_name === USER_NAME) lastUser = i; });
    if (lastUser >= 0) upto = lastUser + 1;
  }
  for (let i = 0; i < upto; i++) transcript.historyMessage(messages[i], USER_NAME);
  view.more.hidden = !data.history_has_more;
  view.more.dataset.before = String(data.next_before || 0);
  const answers = messages.slice(upto).flatMap((m) => m.events || []).filter((e) =>
    e.type === 'action' && e.action &&
    (e.action.action_type === 'approval_decision' || e.action.action_type === 'ask_response'));
  return answers.length;
}

async function refreshTitle(sid) {
  try {
    const list = await call('/api/vantrel/sessions');
    const s = (list.sessions || []).find((x) => x.session_id === sid);
    if (sid === sessionID) view.title.textContent = (s && s.title) || '新会话';
  } catch (e) { /* the title stays */ }
}

// The sessions beside the chat, newest first; the full list (rename,
// delete) is the sessions view.
async function drawSideList() {
  let list = [];
  try { list = (await call('/api/vantrel/sessions')).sessions || []; } catch (e) { return; }
  list = list.filter((x) => !deleted.has(x.session_id));
  list.sort((a, b) => String(b.mod_time).localeCompare(String(a.mod_time)));
  view.side.replaceChildren(...list.slice(0, 100).map((x) => el('li', {
    class: 'side-session' + (x.session_id === sessionID ? ' current' : ''),
    dataset: { id: x.session_id }, title: x.title || '',
    text: x.title || '未命名会话',
    onclick: () => openSession(x.session_id),
  })));
}

export function newSession() {
  return openSession(newID(), { fresh: true });
}

// A session deleted elsewhere (the sessions view): gone from the side list
// at once, and its id is never used again here, whatever still names it.
const deleted = new Set();

export function forgetSession(sid) {
  deleted.add(sid);
  endTurn(sid);
  ended.delete(sid);
  for (const li of [...view.side.children]) if (li.dataset.id === sid) li.remove();
  if (sid === sessionID || unsaved === sid) newSession();
  drawSideList();
}

function setAgent(name) {
  const sel = view.agent;
  if (name && ![...sel.options].some((o) => o.value === name)) {
    sel.append(el('option', { value: name, text: name }));
  }
  sel.value = name || '';
}

export async function loadAgents() {
  let agents = [];
  try { agents = await call('/api/vantrel/agents'); } catch (e) { agents = []; }
  const sel = view.agent;
  const chosen = sel.value;
  while (sel.options.length > 1) sel.remove(1);
  for (const a of agents || []) {
    sel.append(el('option', { value: a.name, title: a.description || '', text: a.name }));
  }
  setAgent(chosen);
  agentList = agents || [];
  return agents;
}

// Until a model has a key, a turn could only fail: the chat shows how to
// add one instead.
let setupRequired = false;

async function checkSetup() {
  try {
    const st = await call('/api/vantrel/setup/status');
    setupRequired = Boolean(st && st.setup_required);
  } catch (e) {
    setupRequired = false;  // the socket's state tells of an unreachable backend
  }
  view.guide.hidden = !setupRequired;
  view.root.classList.toggle('setup-required', setupRequired);
}

// A fresh install holds a model named default without a key: the guide
// sends the user to that one, its key field ready.
function setupGuide() {
  const open = () => {
    openModel('default');
    location.hash = 'settings';
  };
  return el('div', { id: 'setup-guide', class: 'setup-guide', hidden: true },
    el('h3', { text: '开始之前：先配置一个模型' }),
    el('ol', {},
       el('li', { text: '点下面的「打开设置」：名为 default 的模型已经建好，填写它的 API Key，按你的服务修改提供方、接口地址和模型名。' }),
       el('li', { text: '点「测试」：列出该服务的模型即说明地址和 Key 可用；出错时按提示修改。' }),
       el('li', { text: '点「保存」，回到这里发送第一条消息。' })),
    el('div', { class: 'row' }, el('button', { type: 'button', id: 'setup-open-settings', text: '打开设置', onclick: open })));
}

// Attachments of the next message: images go as image parts, text files as
// text parts naming the file. Bounded, each and together, so a dropped
// folder of videos does not become one huge frame (the socket takes 32 MB).
const MAX_IMAGE_BYTES = 5 * 1024 * 1024;
const MAX_TEXT_BYTES = 256 * 1024;
const MAX_TOTAL_BYTES = 16 * 1024 * 1024;
const MAX_ATTACHMENTS = 10;
let attachments = [];

function readAs(file, how) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error('读取失败'));
    if (how === 'data') r.readAsDataURL(file);
    else r.readAsText(file);
  });
}

function sizeText(n) {
  return n >= 1024 * 1024 ? Math.round(n / 1024 / 1024) + ' MB' : Math.round(n / 1024) + ' KB';
}

async function attach(files) {
  for (const file of files) {
    if (attachments.length >= MAX_ATTACHMENTS) {
      transcript.error(`最多附加 ${MAX_ATTACHMENTS} 个文件`);
      break;
    }
    const image = /^image\//.test(file.type);
    const limit = image ? MAX_IMAGE_BYTES : MAX_TEXT_BYTES;
    if (file.size > limit) {
      transcript.error(`「${file.name}」太大（上限 ${sizeText(limit)}）`);
      continue;
    }
    const total = attachments.reduce((n, a) => n + a.size, 0);
    if (total + file.size > MAX_TOTAL_BYTES) {
      transcript.error(`「${file.name}」未附加：附件合计不能超过 ${sizeText(MAX_TOTAL_BYTES)}`);
      continue;
    }
    try {
      if (image) {
        const url = await readAs(file, 'data');
        attachments.push({ name: file.name, size: file.size, part: { type: 'image_base64',
          base64_data: url.slice(url.indexOf(',') + 1), mime_type: file.type } });
      } else {
        const text = await readAs(file, 'text');
        if (text.includes('\u0000')) {
          transcript.error(`「${file.name}」不是文本文件，无法附加`);
          continue;
        }
        // The name marks where the file begins (transcript.js reads it back).
        const label = file.name.replace(/[」\n]/g, '_');
        attachments.push({ name: file.name, size: file.size, part: { type: 'text', text: `附件「${label}」：\n\n${text}` } });
      }
    } catch (e) {
      transcript.error(`无法读取「${file.name}」：${e.message}`);
    }
  }
  drawAttachments();
}

function drawAttachments() {
  view.chips.replaceChildren(...attachments.map((a, i) => el('span', { class: 'chip' },
    // Words, not emoji: the window's fonts may have none.
    el('span', { text: (a.part.type === 'text' ? '文件 · ' : '图片 · ') + a.name }),
    el('button', { type: 'button', class: 'link', title: '移除', text: '×',
                   onclick: () => { attachments.splice(i, 1); drawAttachments(); } }))));
  view.chips.hidden = attachments.length === 0;
}

async function submit(e) {
  e.preventDefault();
  const text = view.input.value.trim();
  const sid = sessionID;
  if (setupRequired) {
    await checkSetup();
    if (setupRequired) {
      view.guide.classList.add('attention');
      return;
    }
  }
  if (!text || isRunning(sid) || view.send.disabled) return;
  const msg = {
    type: 'chat',
    session_id: sid,
    message: text,
    mode: view.mode.value,
    // An agent mentioned by "@" takes this message; "#" mentions stay in
    // the text, their workspace paths read by the model as written.
    agent_name: mentionedAgent(text, agentList.map((a) => a.name)) || view.agent.value,
  };
  if (attachments.length) {
    // The saved history keeps one text of a user's message (its last text
    // part) beside its images: the files' texts go into the one text part,
    // after the user's words, so neither is lost when the turn is saved.
    const texts = attachments.filter((a) => a.part.type === 'text').map((a) => a.part.text);
    msg.contents = [{ type: 'text', text: [text, ...texts].join('\n\n') },
                    ...attachments.filter((a) => a.part.type !== 'text').map((a) => a.part)];
  }
  view.send.disabled = true;
  if (unsaved === sid) {
    // Saved before its first turn, so the turn's history can be read (and
    // shown after a reload) while it runs.
    try {
      // Named by the user's words: the backend would name it by all the
      // text the turn carries, attached files included.
      await call('/api/vantrel/sessions', { method: 'POST', body: { session_id: sid, title: text } });
      if (msg.agent_name) {
        await call('/api/vantrel/sessions/agent', { method: 'POST', body: { session_id: sid, current_agent: msg.agent_name } });
      }
      unsaved = null;
      window.dispatchEvent(new CustomEvent('vantrel:sessions-changed'));
    } catch (err) {
      view.send.disabled = false;
      transcript.error(failText('新建会话失败', err));
      return;
    }
    if (sid !== sessionID) return;
  }
  const connected = await opened();
  if (sid !== sessionID) return;
  if (!connected || !send(msg)) {
    view.send.disabled = false;
    transcript.error('未连接到本地服务，请稍后再试');
    return;
  }
  turns.set(sid, { events: [], lastID: null, kept: true });
  transcript.closeDialogs();
  transcript.user(text, attachments.map((a) => a.name));
  // Shown at once, so a model that is slow to answer is not a silent page.
  transcript.waiting = transcript.notice('正在请求模型…', 'progress');
  attachments = [];
  drawAttachments();
  view.input.value = '';
  view.mentions.close();
  setRunning(true);
}

async function loadEarlier() {
  const before = view.more.dataset.before;
  const sid = sessionID;
  try {
    const data = await call(`/api/vantrel/sessions/${encodeURIComponent(sid)}?limit=${HISTORY_PAGE}&before=${before}`);
    if (sid !== sessionID) return;
    // Older messages go above: render them apart, then move them in,
    // keeping what the user looks at in place.
    const holder = el('div');
    const older = new Transcript(holder, () => {});
    for (const m of data.messages || []) older.historyMessage(m, USER_NAME);
    const from = view.log.scrollHeight - view.log.scrollTop;
    view.log.prepend(...holder.childNodes);
    view.log.scrollTop = view.log.scrollHeight - from;
    view.more.hidden = !data.history_has_more;
    view.more.dataset.before = String(data.next_before || 0);
  } catch (e) { /* the button stays */ }
}

// The scheduled tasks beside the chat, in a drawer over its right side.
function scheduleDrawer() {
  const { node, reload } = schedulePanel('drawer-schedule-table');
  const drawer = el('aside', { id: 'schedule-drawer', class: 'drawer', hidden: true, 'aria-label': '定时任务' });
  const close = () => { drawer.hidden = true; };
  drawer.append(el('div', { class: 'drawer-head' }, el('h3', { text: '定时任务' }),
                   el('button', { type: 'button', class: 'link drawer-close', title: '关闭', text: '×', onclick: close })), node);
  drawer.addEventListener('keydown', (e) => { if (e.key === 'Escape') close(); });
  const toggle = () => {
    drawer.hidden = !drawer.hidden;
    if (!drawer.hidden) reload();
  };
  return { drawer, toggle };
}

export function mountChat(container) {
  const mode = el('select', { id: 'mode', title: '模式' },
                  MODES.map(([value, label]) => el('option', { value, text: label })));
  try { mode.value = localStorage.getItem(MODE_KEY) || 'team'; } catch (e) { mode.value = 'team'; }
  if (!mode.value) mode.value = 'team';
  mode.addEventListener('change', () => {
    try { localStorage.setItem(MODE_KEY, mode.value); } catch (e) { /* storage off */ }
  });
  const agent = el('select', { id: 'agent', title: '智能体' }, el('option', { value: '', text: '按模式选择智能体' }));
  const title = el('div', { id: 'session-title', class: 'session-title', text: '新会话' });
  const schedules = scheduleDrawer();
  const scheduleBtn = el('button', { type: 'button', id: 'open-schedules', class: 'secondary', text: '定时任务',
                                     onclick: schedules.toggle });
  const fresh = el('button', { type: 'button', id: 'new-chat', class: 'secondary', text: '新会话', onclick: () => newSession() });
  const more = el('button', { type: 'button', id: 'load-earlier', class: 'link', hidden: true, text: '加载更早的消息' });
  const log = el('div', { id: 'log', class: 'log' });
  const input = el('textarea', { id: 'message', rows: 3, placeholder: '输入消息，Enter 发送，Shift+Enter 换行' });
  const sendBtn = el('button', { type: 'submit', id: 'send', text: '发送' });
  const cancel = el('button', { type: 'button', id: 'cancel', class: 'secondary', disabled: true, text: '停止' });
  const picker = el('input', { type: 'file', id: 'attach-input', multiple: true, hidden: true });
  const attachBtn = el('button', { type: 'button', id: 'attach', class: 'secondary', title: '添加图片或文件', text: '附件',
                                   onclick: () => picker.click() });
  const chips = el('div', { id: 'attachments', class: 'attachments', hidden: true });
  const form = el('form', { id: 'composer', class: 'composer' },
                  el('div', { class: 'composer-main' }, chips, input),
                  el('div', { class: 'composer-actions' }, attachBtn, cancel, sendBtn), picker);
  picker.addEventListener('change', () => { attach([...picker.files]); picker.value = ''; });
  dropTarget(form, attach);
  const guide = setupGuide();
  const side = el('ul', { id: 'side-sessions', class: 'side-sessions' });
  const root = el('section', { id: 'chat-view', class: 'view chat' },
                  el('div', { class: 'chat-bar' }, title, el('div', { class: 'pickers' }, mode, agent, scheduleBtn, fresh)),
                  guide, more, el('div', { class: 'chat-body' }, log, mountQuestions(log)), form, schedules.drawer);
  container.append(el('aside', { class: 'chat-side' }, el('div', { class: 'chat-side-title', text: '会话' }), side), root);
  view = { root, mode, agent, title, more, log, input, send: sendBtn, cancel, guide, chips, side };
  transcript = new Transcript(log, (frame) => send({ ...frame, session_id: sessionID }));

  form.addEventListener('submit', submit);
  view.mentions = attachMentions(input, () => agentList);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      form.requestSubmit();
    }
  });
  cancel.addEventListener('click', () => send({ type: 'cancel', session_id: sessionID }));
  more.addEventListener('click', loadEarlier);
  agent.addEventListener('change', () => {
    // A session not saved yet takes the pick with its first turn.
    if (!sessionID || unsaved === sessionID) return;
    call('/api/vantrel/sessions/agent', { method: 'POST', body: { session_id: sessionID, current_agent: agent.value } })
      .catch(() => { /* a session not saved yet keeps the pick for its first turn */ });
  });
  window.addEventListener('vantrel:agents-updated', loadAgents);
  window.addEventListener('vantrel:config-saved', checkSetup);
  window.addEventListener('vantrel:sessions-changed', drawSideList);
  onSessionChange((sid) => {
    for (const li of side.children) li.classList.toggle('current', li.dataset.id === sid);
  });
  drawSideList();
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'chat') checkSetup(); });

  checkSetup();
  loadAgents();
  let start = null;
  try { start = sessionStorage.getItem(SESSION_KEY); } catch (e) { start = null; }
  if (start) openSession(start);
  else newSession();
  connect();
}

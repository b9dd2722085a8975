// The session list: create, open (its history in the chat), rename, delete.
import { call } from './api.js';
import { currentSession, forgetSession, onSessionChange } from './chat.js';
import { clear, confirmButton, el, toast, toastError } from './dom.js';

const STATUS = { idle: '空闲', processing: '处理中', completed: '已完成', error: '出错', cancelled: '已取消' };

let list;
let shown = '';  // the list as last drawn, so an unchanged one is left alone

function when(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleString('zh-CN', { hour12: false });
}

function openIt(id) {
  window.dispatchEvent(new CustomEvent('vantrel:open-session', { detail: id }));
}

function row(s) {
  const title = el('span', { class: 'session-name', text: s.title || '未命名会话' });
  const meta = el('span', { class: 'session-meta',
    text: [STATUS[s.status] || s.status || '', s.current_agent || '', when(s.mod_time)].filter(Boolean).join(' · ') });
  const item = el('li', { class: 'session', dataset: { id: s.session_id } });
  item.classList.toggle('current', s.session_id === currentSession());
  const open = el('button', { type: 'button', class: 'open', text: '打开', onclick: () => openIt(s.session_id) });
  const rename = el('button', { type: 'button', class: 'rename secondary', text: '重命名',
    onclick: () => startRename(item, s, title) });
  const del = confirmButton({ class: 'delete danger' }, '删除', '确认删除', () => deleteSession(s));
  item.append(el('div', { class: 'session-info', ondblclick: () => openIt(s.session_id) }, title, meta),
              el('div', { class: 'session-actions' }, open, rename, del));
  return item;
}

function startRename(item, s, title) {
  if (item.querySelector('form')) return;
  const input = el('input', { type: 'text', class: 'rename-input', value: s.title || '', maxlength: 100 });
  const form = el('form', { class: 'rename-form' }, input,
                  el('button', { type: 'submit', text: '保存' }),
                  el('button', { type: 'button', class: 'secondary', text: '取消', onclick: () => cancel() }));
  const cancel = () => { form.remove(); title.hidden = false; };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !e.isComposing) {
      e.preventDefault();
      cancel();
    }
  });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const name = input.value.trim();
    if (!name) return;
    try {
      await call('/api/vantrel/sessions/rename', { method: 'POST', body: { session_id: s.session_id, title: name } });
      refresh();
      window.dispatchEvent(new CustomEvent('vantrel:sessions-changed'));
    } catch (err) {
      toastError('重命名失败', err);
    }
  });
  title.hidden = true;
  item.querySelector('.session-info').prepend(form);
  input.focus();
  input.select();
}

function deleteSession(s) {
  return call('/api/vantrel/sessions/' + encodeURIComponent(s.session_id), { method: 'DELETE' })
    .then(() => {
      forgetSession(s.session_id);
      refresh();
    })
    .catch((err) => {
      toastError('删除失败', err);
      throw err;
    });
}

export async function refresh() {
  if (!list) return;
  let data;
  try {
    data = await call('/api/vantrel/sessions');
  } catch (err) {
    shown = '';
    clear(list).append(el('li', { class: 'empty', text: '无法读取会话：' + err.message }));
    return;
  }
  const sessions = (data.sessions || []).slice()
    .sort((a, b) => String(b.mod_time).localeCompare(String(a.mod_time)));
  // Redrawing an unchanged list would drop a rename or delete in progress.
  const drawn = JSON.stringify(sessions);
  if (drawn === shown && list.childElementCount) return;
  shown = drawn;
  clear(list);
  if (!sessions.length) list.append(el('li', { class: 'empty', text: '还没有会话' }));
  for (const s of sessions) list.append(row(s));
}

async function create() {
  try {
    const data = await call('/api/vantrel/sessions', { method: 'POST', body: {} });
    await refresh();
    openIt(data.session_id);
  } catch (err) {
    toastError('新建会话失败', err);
  }
}

export function mountSessions(container) {
  list = el('ul', { id: 'session-list', class: 'session-list' });
  container.append(el('section', { id: 'sessions-view', class: 'view sessions' },
    el('div', { class: 'view-head' }, el('h2', { text: '会话' }),
       el('div', {}, el('button', { type: 'button', id: 'new-session', text: '新建会话', onclick: create }),
          el('button', { type: 'button', class: 'secondary', text: '刷新', onclick: refresh }))),
    list));
  window.addEventListener('vantrel:sessions-changed', refresh);
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'sessions') refresh(); });
  onSessionChange(() => {
    for (const li of list.querySelectorAll('.session')) li.classList.toggle('current', li.dataset.id === currentSession());
  });
}


// The chat channels: each one's state as the configuration holds it (on or
// off, who is admitted), and the WeChat bot's QR login: start it, show the
// code, follow its status until the login's result.
import { API_BASE } from './app.js';
import { call } from './api.js';
import { clear, el, explain, failText } from './dom.js';

const QR = '/api/vantrel/channels/wechat/qrcode';
const CHANNELS = [['weixin', '微信'], ['qq', 'QQ'], ['discord', 'Discord']];
const STATUS = {
  pending: '等待扫码',
  scanned: '已扫码，请在微信中确认',
  confirmed: '登录成功',
  error: '登录失败',
};

let root;
let statusBox;
let login;  // { ticket, timer, message }
// Why recent logins failed, by ticket: a login that fails at once says so
// on the socket before its start has answered with the ticket.
const failures = new Map();

function admitted(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
}

async function loadChannels() {
  let cfg;
  try {
    cfg = await call('/api/vantrel/config');
  } catch (e) {
    clear(statusBox).append(el('p', { class: 'error', id: 'channel-error', text: failText('无法读取渠道配置', e) }));
    return;
  }
  const channels = (cfg && cfg.channels) || {};
  clear(statusBox).append(el('table', { id: 'channel-table', class: 'table' },
    el('thead', {}, el('tr', {}, ['渠道', '状态', '允许的发送者'].map((h) => el('th', { text: h })))),
    el('tbody', {}, CHANNELS.map(([key, label]) => {
      const c = channels[key] || {};
      const allowed = admitted(c.allow_from);
      return el('tr', { dataset: { channel: key } },
        el('td', { text: label }),
        el('td', { class: 'channel-state', text: c.enabled ? '已启用' : '未启用' }),
        el('td', { class: allowed.length ? 'channel-allow' : 'channel-allow error',
                   text: allowed.length ? allowed.join('、') : 'allow_from 为空：不接收任何人的消息' }));
    }))));
}

function showStatus(data) {
  const box = root.querySelector('#wechat-login');
  const state = box.querySelector('#wechat-state');
  const st = data.status || 'pending';
  let text = STATUS[st] || st;
  if (st === 'confirmed' && data.bot_id) text += `（bot ${data.bot_id}，用户 ${data.user_id || ''}）`;
  const why = data.message || (login && (login.message || failures.get(login.ticket)));
  if (st === 'error' && why) text += '：' + explain(why);
  state.textContent = text;
  state.className = st === 'error' ? 'error' : (st === 'confirmed' ? 'ok' : 'muted');
  state.dataset.status = st;
  const img = box.querySelector('#wechat-qr');
  const url = data.qrcode_img_url;
  if (url && st !== 'confirmed' && st !== 'error') {
    // The version in the address makes a renewed code load afresh.
    if (img.dataset.src !== url) {
      img.dataset.src = url;
      img.src = API_BASE + url;
    }
    img.hidden = false;
    box.querySelector('#wechat-qr-text').textContent = data.qrcode_url || '';
  } else if (st === 'confirmed' || st === 'error') {
    img.hidden = true;
  }
  const warning = box.querySelector('#wechat-warning');
  warning.textContent = data.warning ? explain(data.warning) : '';
  warning.hidden = !data.warning;
  if (st === 'confirmed') {
    box.querySelector('#wechat-result').textContent = '凭据已保存；微信渠道下次启动时使用。';
  }
}

function stopPolling() {
  if (login && login.timer) clearTimeout(login.timer);
}

async function poll(ticket) {
  if (!login || login.ticket !== ticket) return;
  try {
    const data = await call(QR + '/status', { method: 'POST', body: { ticket } });
    if (!login || login.ticket !== ticket) return;
    showStatus(data);
    if (data.status === 'confirmed' || data.status === 'error') {
      root.querySelector('#wechat-start').disabled = false;
      loadChannels();
      return;
    }
  } catch (e) {
    if (!login || login.ticket !== ticket) return;
    showStatus({ status: 'error', message: e.message });
    root.querySelector('#wechat-start').disabled = false;
    return;
  }
  login.timer = setTimeout(() => poll(ticket), 1000);
}

async function start() {
  const button = root.querySelector('#wechat-start');
  button.disabled = true;
  stopPolling();
  root.querySelector('#wechat-result').textContent = '';
  showStatus({ status: 'pending' });
  try {
    const data = await call(QR, { method: 'POST', body: {} });
    login = { ticket: data.ticket };
    root.querySelector('#wechat-login').dataset.ticket = data.ticket;
    showStatus(data);
    poll(data.ticket);
  } catch (e) {
    showStatus({ status: 'error', message: e.message });
    button.disabled = false;
  }
}

// The socket's "wechat_status" messages of this view's login move it on at
// once, without waiting for the next poll; only they say why a login failed.
function onBroadcast(ev) {
  const msg = ev.detail || {};
  if (msg.status === 'error' && msg.ticket) {
    failures.set(msg.ticket, msg.message || '');
    if (failures.size > 20) failures.delete(failures.keys().next().value);
  }
  if (!login || msg.ticket !== login.ticket) return;
  const img = root.querySelector('#wechat-qr');
  if (msg.status === 'qr_ready') {
    showStatus({ ...msg, status: 'pending' });
  } else if (msg.status === 'scanned') {
    showStatus({ ...msg, qrcode_img_url: img.dataset.src });
  } else if (msg.status === 'error') {
    login.message = msg.message;
    showStatus(msg);
  }
}

export function mountChannels(container) {
  statusBox = el('div', { class: 'panel', id: 'channel-status' }, el('p', { class: 'muted', text: '加载中…' }));
  const qr = el('section', { class: 'panel', id: 'wechat-login' },
    el('h3', { text: '微信扫码登录' }),
    el('p', { class: 'muted', text: '用微信扫描二维码，让机器人登录；凭据保存在应用目录。' }),
    el('div', { class: 'row' }, el('button', { type: 'button', id: 'wechat-start', text: '获取登录二维码', onclick: start })),
    el('img', { id: 'wechat-qr', class: 'qr', alt: '登录二维码', width: 256, height: 256, hidden: true }),
    el('div', { id: 'wechat-qr-text', class: 'muted' }),
    el('p', { id: 'wechat-state', class: 'muted' }),
    el('p', { id: 'wechat-warning', class: 'error', hidden: true }),
    el('p', { id: 'wechat-result' }));
  root = el('section', { id: 'channels-view', class: 'view' }, el('h2', { text: '渠道' }), statusBox, qr);
  container.append(root);
  window.addEventListener('vantrel:wechat-status', onBroadcast);
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'channels') loadChannels(); });
}

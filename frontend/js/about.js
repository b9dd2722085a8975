// 「关于系统」: the version, and on the desktop the update check and the
// downloads the window made. In a plain browser those parts stay hidden.
import { call } from './api.js';
import { clear, el, toast, toastError } from './dom.js';
import * as desktop from './desktop.js';

let view;
const downloads = new Map();  // rows by file name

function line(label, value) {
  return el('div', { class: 'kv' }, el('span', { class: 'k', text: label }), value);
}

async function loadVersion() {
  try {
    const info = await call('/api/vantrel/version');
    view.backend.textContent = [info.version, info.buildDate].filter(Boolean).join(' · ') || '未知';
  } catch (e) {
    view.backend.textContent = '无法连接本地服务';
  }
  if (!desktop.available()) return;
  try {
    view.app.textContent = String(await desktop.GetCurrentVersion());
  } catch (e) {
    view.app.textContent = '未知';
  }
}

async function check() {
  view.check.disabled = true;
  clear(view.update).append(el('span', { text: '正在检查更新…' }));
  try {
    const info = (await desktop.CheckForUpdate()) || {};
    clear(view.update);
    if (info.error) {
      view.update.append(el('span', { class: 'error', text: '检查更新失败：' + info.error }));
    } else if (!info.available) {
      view.update.append(el('span', { text: '已是最新版本（' + (info.currentVersion || '') + '）' }));
    } else {
      view.update.append(
        el('div', { class: 'update-found', text: '发现新版本 v' + info.latestVersion }),
        info.releaseNotes ? el('pre', { class: 'release-notes', text: info.releaseNotes }) : null,
        el('div', { class: 'row' },
           el('button', { type: 'button', text: '立即更新', onclick: install }),
           el('button', { type: 'button', class: 'secondary', text: '跳过此版本',
                          onclick: () => skip(info.latestVersion) })));
    }
  } catch (e) {
    clear(view.update).append(el('span', { class: 'error', text: '检查更新失败：' + e.message }));
  } finally {
    view.check.disabled = false;
  }
}

async function install() {
  try {
    await desktop.DownloadAndInstall();
    toast('正在下载更新…');
  } catch (e) {
    toastError('无法开始更新', e);
  }
}

async function skip(version) {
  try {
    await desktop.SkipVersion(version);
    clear(view.update).append(el('span', { text: '已跳过 v' + version }));
  } catch (e) {
    toastError('操作失败', e);
  }
}

function downloadRow(name) {
  let row = downloads.get(name);
  if (!row) {
    const bar = el('progress', { max: 100, value: 0 });
    const state = el('span', { class: 'download-state' });
    row = { node: el('li', {}, el('span', { class: 'download-name', text: name }), bar, state), bar, state };
    downloads.set(name, row);
    view.list.querySelector('.empty')?.remove();
    view.list.prepend(row.node);
  }
  return row;
}

function onProgress(p) {
  if (!p) return;
  const row = downloadRow(p.filename || '');
  if (p.total > 0) {
    row.bar.value = Math.min(100, Math.round((p.written / p.total) * 100));
  } else {
    row.bar.removeAttribute('value');
  }
  row.state.textContent = formatBytes(p.written) + (p.total > 0 ? ' / ' + formatBytes(p.total) : '');
}

function onComplete(p) {
  if (!p) return;
  const row = downloadRow(p.filename || '');
  row.bar.value = 100;
  row.state.textContent = '已保存到 ' + (p.path || '');
}

function formatBytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return v + ' B';
  if (v < 1024 * 1024) return (v / 1024).toFixed(1) + ' KB';
  return (v / 1024 / 1024).toFixed(1) + ' MB';
}

export function mountAbout(container) {
  const backend = el('span', { id: 'backend-version', text: '…' });
  const app = el('span', { id: 'app-version', text: '…' });
  const checkButton = el('button', { type: 'button', id: 'check-update', text: '检查更新' });
  const update = el('div', { id: 'update-result', class: 'update-result' });
  const list = el('ul', { id: 'download-list', class: 'download-list' }, el('li', { class: 'empty', text: '暂无下载' }));
  const on = desktop.available();
  const root = el('section', { id: 'about-view', class: 'view about' },
    el('h2', { text: '关于系统' }),
    el('div', { class: 'panel' },
       el('div', { class: 'about-name', text: 'Molvane' }),
       el('div', { class: 'muted', text: 'AI 智能工具构建平台' }),
       line('本地服务版本', backend),
       on ? line('应用版本', app) : null),
    el('div', { class: 'panel', id: 'update-panel', hidden: !on },
       el('h3', { text: '软件更新' }), checkButton, update),
    el('div', { class: 'panel', id: 'download-panel', hidden: !on },
       el('h3', { text: '下载' }), list),
    on ? null : el('p', { class: 'muted', id: 'desktop-only', text: '软件更新与下载管理仅在桌面版中可用。' }));
  container.append(root);
  view = { backend, app, check: checkButton, update, list };
  checkButton.addEventListener('click', check);
  desktop.onEvent('download:progress', onProgress);
  desktop.onEvent('download:complete', onComplete);
  loadVersion();
}

// The toolbox: the programs agents built, each with its versions. A row
// downloads the current file, launches or stops the program and deletes it;
// its details list the versions with their change texts and files.
import { API_BASE, authFetch } from './app.js';
import { call } from './api.js';
import { clear, confirmButton, el, failText, toast } from './dom.js';

const STATUS = { success: '已构建', running: '运行中', stopped: '已停止' };

function when(text) {
  const d = new Date(text);
  return !text || Number.isNaN(d.getTime()) || d.getFullYear() < 2000 ? '' : d.toLocaleString('zh-CN', { hour12: false });
}

function size(n) {
  if (!n) return '';
  return n < 1024 ? n + ' B' : n < 1048576 ? (n / 1024).toFixed(1) + ' KB' : (n / 1048576).toFixed(1) + ' MB';
}

function itemPath(id) { return '/api/vantrel/toolbox/' + encodeURIComponent(id); }

function download(url, name) {
  return url ? el('a', { class: 'button-link download', href: API_BASE + url, download: name || '', text: '下载' })
    : el('span', { class: 'muted no-file', text: '文件不存在' });
}

export function mountToolbox(container) {
  const error = el('p', { class: 'error', id: 'toolbox-error', hidden: true });
  const box = el('div', { class: 'panel', id: 'toolbox-body' }, el('p', { class: 'muted', text: '加载中…' }));
  const detail = el('div', { class: 'panel', id: 'toolbox-detail', hidden: true });
  container.append(el('section', { id: 'toolbox-view', class: 'view' }, el('h2', { text: '工具箱' }), error, box, detail));

  const fail = (what, e) => {
    error.hidden = false;
    error.textContent = failText(what, e);
    toast(error.textContent, 'error');
  };
  const act = async (what, path, options) => {
    error.hidden = true;
    try {
      return await call(path, options);
    } catch (e) {
      fail(what, e);
      return undefined;
    } finally {
      await reload();
    }
  };

  async function showDetail(id) {
    let d;
    try {
      d = await call(itemPath(id));
    } catch (e) {
      detail.hidden = true;
      return fail('读取详情失败', e);
    }
    const diffBox = el('pre', { class: 'preview-text', id: 'toolbox-diff', hidden: true });
    clear(detail).append(
      el('h3', { text: d.name + (d.running ? '（运行中）' : '') }),
      d.description ? el('p', { class: 'muted', text: d.description }) : '',
      el('table', { id: 'toolbox-versions', class: 'table' },
        el('thead', {}, el('tr', {}, ['版本', '说明', '时间', ''].map((h) => el('th', { text: h })))),
        el('tbody', {}, (d.versions || []).map((v) => el('tr', { class: 'toolbox-version', dataset: { version: v.version } },
          el('td', { text: 'v' + v.version }), el('td', { text: v.description || '' }), el('td', { text: when(v.created_at) }),
          el('td', { class: 'file-actions' },
            el('button', { type: 'button', class: 'diff', text: '变更', onclick: async () => {
              try {
                const row = await call(`${itemPath(id)}/versions/${v.version}/diff`);
                diffBox.hidden = false;
                diffBox.textContent = row.diff_patch || '（无变更说明）';
              } catch (e) { fail('读取变更失败', e); }
            } }),
            download(v.download_url, d.name)))))),
      diffBox);
    detail.hidden = false;
    detail.dataset.id = id;
  }

  async function load() {
    const items = (await call('/api/vantrel/toolbox')) || [];
    clear(box).append(items.length ? el('table', { id: 'toolbox-table', class: 'table' },
      el('thead', {}, el('tr', {}, ['名称', '版本', '平台', '大小', '状态', ''].map((h) => el('th', { text: h })))),
      el('tbody', {}, items.map((t) => el('tr', { class: 'toolbox-row', dataset: { id: t.id, status: t.build_status || '' } },
        el('td', { class: 'toolbox-name', text: t.name }), el('td', { text: 'v' + t.version }),
        el('td', { text: [t.os, t.arch].filter(Boolean).join('/') }), el('td', { text: size(t.size) }),
        el('td', { class: 'toolbox-status', text: STATUS[t.build_status] || t.build_status || '' }),
        el('td', { class: 'file-actions' },
          el('button', { type: 'button', class: 'details', text: '详情', onclick: () => showDetail(t.id) }),
          download(t.download_url, t.name),
          t.build_status === 'running'
            ? el('button', { type: 'button', class: 'stop', text: '停止', onclick: () => act('停止失败', `${itemPath(t.id)}/stop`, { method: 'POST' }) })
            : el('button', { type: 'button', class: 'launch', text: '启动', onclick: () => act('启动失败', `${itemPath(t.id)}/launch`, { method: 'POST' }) }),
          confirmButton({ class: 'danger remove' }, '删除', '确认删除', async () => {
            error.hidden = true;
            const res = await authFetch(API_BASE + itemPath(t.id), { method: 'DELETE' });
            if (res.status !== 204) {
              const body = await res.json().catch(() => ({}));
              const e = new Error(body.message || '请求失败');
              fail('删除失败', e);
              throw e;
            }
            if (detail.dataset.id === t.id) detail.hidden = true;
            await reload();
          }))))))
      : el('p', { class: 'empty', text: '工具箱还是空的。让构建智能体生成一个工具即可。' }));
    if (!detail.hidden && detail.dataset.id && items.some((t) => t.id === detail.dataset.id)) await showDetail(detail.dataset.id);
  }
  const reload = () => load().catch((e) => clear(box).append(el('p', { class: 'error', text: '读取失败：' + e.message })));
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'toolbox') reload(); });
}

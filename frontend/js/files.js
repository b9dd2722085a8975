// The workspace's files: browse by folder, upload (button or drop; big files
// in chunks), new folder, download (a folder as a zip), show in the file
// manager (desktop only), delete, a preview of text, Markdown and images,
// and the share links made of them.
import { API_BASE, authFetch, authHeaders } from './app.js';
import { call } from './api.js';
import { clear, confirmButton, dropTarget, el, failText, toast, toastError } from './dom.js';
import { copyButton, renderMarkdown } from './markdown.js';
import { isDesktop } from './desktop.js';

const MAX_PREVIEW_BYTES = 1024 * 1024;
const IMAGE = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;
const MARKDOWN = /\.(md|markdown)$/i;
const TEXT = /\.(txt|log|csv|json|ya?ml|toml|ini|xml|html?|css|js|mjs|ts|py|go|rs|c|cc|cpp|h|hpp|java|sh|sql|conf)$/i;

// The server takes request bodies up to this size; a file that would not
// fit with the form around it goes in chunks of CHUNK_BYTES.
const BODY_LIMIT = 100 * 1024 * 1024;
const FORM_HEADROOM = 1024 * 1024;
const CHUNK_BYTES = 8 * 1024 * 1024;

let view;
let cwd = '';
// Counts the folder reads asked for: only the last one asked draws.
let opened = 0;

function join(dir, name) { return dir ? dir + '/' + name : name; }

function size(n) {
  const v = Number(n) || 0;
  if (v < 1024) return v + ' B';
  if (v < 1024 * 1024) return (v / 1024).toFixed(1) + ' KB';
  return (v / 1024 / 1024).toFixed(1) + ' MB';
}

function downloadURL(p) { return API_BASE + '/api/vantrel/files/download?path=' + encodeURIComponent(p); }
// The file as it is, for the browser to load itself (an image's source).
function serveURL(p) { return API_BASE + '/api/vantrel/files/serve/' + p.split('/').map(encodeURIComponent).join('/'); }

async function fetchFile(p) {
  const res = await authFetch(downloadURL(p));
  if (!res.ok) throw new Error('HTTP ' + res.status);
  return res.blob();
}

function crumbs() {
  const parts = cwd ? cwd.split('/') : [];
  const out = [el('button', { type: 'button', class: 'link crumb', text: '工作区', onclick: () => open('') })];
  parts.forEach((name, i) => {
    out.push(el('span', { class: 'muted', text: ' / ' }),
             el('button', { type: 'button', class: 'link crumb', text: name,
                            onclick: () => open(parts.slice(0, i + 1).join('/')) }));
  });
  return out;
}

// A folder (or several paths) as one zip, saved under the folder's name.
async function downloadZip(f) {
  try {
    const res = await authFetch(API_BASE + '/api/vantrel/files/download/batch', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ paths: [f.path] }) });
    if (!res.ok || !(res.headers.get('Content-Type') || '').includes('zip')) {
      let message = 'HTTP ' + res.status;
      try { message = (await res.json()).message || message; } catch (e) { /* not JSON */ }
      throw new Error(message);
    }
    const url = URL.createObjectURL(await res.blob());
    const a = el('a', { href: url, download: f.name + '.zip', hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  } catch (e) {
    toastError('打包下载失败', e);
  }
}

async function reveal(f) {
  try {
    await call('/api/vantrel/files/reveal', { method: 'POST', body: { path: f.path } });
  } catch (e) {
    toastError('打开所在文件夹失败', e);
  }
}

function row(f) {
  const del = confirmButton({ class: 'danger delete' }, '删除', '确认删除', async () => {
    try {
      await call('/api/vantrel/files', { method: 'DELETE', body: { path: f.path, force: true } });
      open(cwd);
    } catch (e) {
      toastError('删除失败', e);
      throw e;
    }
  });
  const name = el('button', { type: 'button', class: 'link file-name', text: f.is_dir ? f.name + '/' : f.name,
                              onclick: () => (f.is_dir ? open(f.path) : preview(f)) });
  return el('tr', { class: 'file-row', dataset: { path: f.path } },
            el('td', {}, name),
            el('td', { class: 'muted', text: f.is_dir ? '' : size(f.size) }),
            el('td', { class: 'muted', text: f.mod_time ? new Date(f.mod_time * 1000).toLocaleString('zh-CN', { hour12: false }) : '' }),
            el('td', { class: 'file-actions' },
               f.is_dir ? el('button', { type: 'button', class: 'secondary download-zip', text: '打包下载', onclick: () => downloadZip(f) })
                 : el('a', { class: 'button-link download', href: downloadURL(f.path), download: f.name, text: '下载' }),
               isDesktop ? el('button', { type: 'button', class: 'secondary reveal', text: '在文件夹中显示', onclick: () => reveal(f) }) : null,
               f.is_dir ? null : el('button', { type: 'button', class: 'secondary share', text: '分享', onclick: () => shareForm(f) }),
               del));
}

export async function open(dir) {
  cwd = dir;
  const mine = ++opened;
  clear(view.crumbs).append(...crumbs());
  let list;
  try {
    list = await call('/api/vantrel/files?path=' + encodeURIComponent(dir));
  } catch (e) {
    if (mine === opened) clear(view.body).append(el('tr', {}, el('td', { class: 'error', colspan: 4, text: failText('无法读取目录', e) })));
    return;
  }
  // A folder opened since, or the same one read again, draws instead.
  if (mine !== opened) return;
  clear(view.body);
  if (!list || !list.length) view.body.append(el('tr', {}, el('td', { class: 'muted', colspan: 4, text: '空文件夹' })));
  for (const f of list || []) view.body.append(row(f));
}

// The preview box with its title; returns the body to fill.
function previewBox(title) {
  const box = clear(view.preview);
  box.hidden = false;
  box.append(el('div', { class: 'preview-head' }, el('strong', { class: 'preview-title', text: title }),
                el('button', { type: 'button', class: 'link preview-close', text: '关闭', onclick: () => { box.hidden = true; } })));
  const body = el('div', { class: 'preview-body' });
  box.append(body);
  return body;
}

// Shows a file's content by its name: rendered Markdown, an image, text.
async function showBlob(body, name, blob) {
  if (IMAGE.test(name)) {
    body.append(el('img', { class: 'preview-image', alt: name, src: URL.createObjectURL(blob) }));
  } else if (MARKDOWN.test(name)) {
    const node = el('div', { class: 'preview-markdown' });
    renderMarkdown(node, await blob.text());
    body.append(node);
  } else if (TEXT.test(name) || blob.type.startsWith('text/')) {
    body.append(el('pre', { class: 'preview-text', text: await blob.text() }));
  } else {
    return false;
  }
  return true;
}

async function preview(f) {
  const body = previewBox(f.name);
  if (IMAGE.test(f.name)) {
    const img = el('img', { class: 'preview-image', alt: f.name, src: serveURL(f.path) });
    img.addEventListener('error', () => img.replaceWith(el('p', { class: 'error', text: '预览失败：图片无法加载' })));
    body.append(img);
    return;
  }
  if (f.size > MAX_PREVIEW_BYTES) {
    body.append(el('p', { class: 'muted', text: '文件较大，请下载后查看。' }));
    return;
  }
  try {
    const blob = await fetchFile(f.path);
    if (!(await showBlob(body, f.name, blob))) body.append(el('p', { class: 'muted', text: '此类文件无法预览，请下载。' }));
  } catch (e) {
    body.append(el('p', { class: 'error', text: failText('预览失败', e) }));
  }
}

// A share link opened from this window: the file shown in the preview
// box, the password asked there when the link has one. The link's API
// route answers a browser with JSON or the raw file, so it is read here.
function shareBase(id) { return API_BASE + '/api/vantrel/preview/' + encodeURIComponent(id); }

async function shareFetch(id, password) {
  const headers = authHeaders(password ? { 'X-Preview-Password': password } : {});
  const res = await fetch(shareBase(id), { headers });
  if (res.ok) return res;
  const body = await res.json().catch(() => null);
  if (res.status === 429) throw new Error('密码错误次数过多，请稍后再试');
  if (res.status === 401 || res.status === 403) throw new Error(password ? '密码错误，请重新输入' : '需要输入访问密码');
  throw new Error((body && body.message) || 'HTTP ' + res.status);
}

export async function openShared(id) {
  const body = previewBox('分享链接');
  body.append(el('p', { class: 'muted', text: '加载中…' }));
  let info;
  try {
    const res = await fetch(shareBase(id) + '/info', { headers: authHeaders() });
    const reply = await res.json().catch(() => null);
    if (!reply || reply.code !== 0) throw new Error((reply && reply.message) || 'HTTP ' + res.status);
    info = reply.data || {};
  } catch (e) {
    clear(body).append(el('p', { class: 'error', text: failText('无法打开分享链接', e) }));
    return;
  }
  const many = info.file_count > 1;
  const name = many ? info.file_count + ' 个文件' : (info.file_name || '');
  view.preview.querySelector('.preview-title').textContent = '分享：' + name;
  const show = async (password) => {
    const res = await shareFetch(id, password);
    const blob = await res.blob();
    clear(body);
    if (many || info.file_size > MAX_PREVIEW_BYTES || !(await showBlob(body, name, blob))) {
      const a = el('a', { class: 'button-link', href: URL.createObjectURL(blob), download: many ? 'share.zip' : name, text: '下载' });
      body.append(el('p', { class: 'muted', text: '此文件无法在此预览，请下载查看。' }), a);
    }
  };
  if (!info.require_password) {
    try { await show(''); } catch (e) { clear(body).append(el('p', { class: 'error', text: failText('无法打开分享链接', e) })); }
    return;
  }
  const input = el('input', { type: 'password', id: 'share-view-password', placeholder: '访问密码', autocomplete: 'off' });
  const error = el('p', { class: 'error', id: 'share-view-error', role: 'alert', hidden: true });
  const form = el('form', { id: 'share-view-form', class: 'row' }, el('span', { text: '请输入访问密码' }), input,
                  el('button', { type: 'submit', text: '查看' }));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.hidden = true;
    try {
      await show(input.value);
    } catch (err) {
      error.textContent = failText('无法查看', err);
      error.hidden = false;
      input.select();
    }
  });
  clear(body).append(form, error);
  input.focus();
}

async function sendForm(form) {
  const res = await authFetch(API_BASE + '/api/vantrel/files/upload' + form.route, { method: 'POST', body: form.body });
  let body = null;
  try { body = await res.json(); } catch (e) { /* not JSON */ }
  if (!body || body.code !== 0) throw new Error((body && body.message) || 'HTTP ' + res.status);
  return body.data;
}

// One file in chunks, the bar moved after each.
async function uploadChunked(file, dir, progress) {
  const total = Math.max(1, Math.ceil(file.size / CHUNK_BYTES));
  const uploadId = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  for (let i = 0; i < total; i++) {
    const body = new FormData();
    body.append('uploadId', uploadId);
    body.append('chunkIndex', String(i));
    body.append('totalChunks', String(total));
    body.append('fileName', file.name);
    body.append('path', dir);
    body.append('file', file.slice(i * CHUNK_BYTES, (i + 1) * CHUNK_BYTES), file.name);
    await sendForm({ route: '/chunk', body });
    progress(Math.min(file.size, (i + 1) * CHUNK_BYTES));
  }
}

function progressBar(name, size) {
  const bar = el('progress', { max: String(size || 1), value: '0' });
  const text = el('span', { class: 'muted', text: '0%' });
  const box = el('div', { class: 'upload-progress', role: 'status' }, el('span', { text: name }), bar, text);
  view.progress.append(box);
  view.progress.hidden = false;
  return {
    set(done) {
      bar.value = done;
      text.textContent = `${Math.floor((done / (size || 1)) * 100)}%`;
    },
    done() {
      box.remove();
      view.progress.hidden = !view.progress.childElementCount;
    },
  };
}

async function upload(files) {
  if (!files.length) return;
  const dir = cwd;
  const big = files.filter((f) => f.size + FORM_HEADROOM > BODY_LIMIT);
  const small = files.filter((f) => !big.includes(f));
  // Small files go together, as many to a request as its body takes.
  const batches = [];
  for (const f of small) {
    const last = batches[batches.length - 1];
    if (last && last.size + f.size + FORM_HEADROOM <= BODY_LIMIT) {
      last.files.push(f);
      last.size += f.size;
    } else {
      batches.push({ files: [f], size: f.size });
    }
  }
  let sent = 0;
  try {
    for (const b of batches) {
      const body = new FormData();
      body.append('path', dir);
      for (const f of b.files) body.append('file', f, f.name);
      await sendForm({ route: '', body });
      sent += b.files.length;
    }
    for (const f of big) {
      const bar = progressBar(f.name, f.size);
      try {
        await uploadChunked(f, dir, (n) => bar.set(n));
      } finally {
        bar.done();
      }
      sent++;
    }
    toast(`已上传 ${files.length} 个文件`);
  } catch (e) {
    toastError(sent ? `已上传 ${sent} 个文件，其余上传失败` : '上传失败', e);
  }
  open(cwd);
}

async function mkdir() {
  const name = view.folder.value.trim();
  if (!name) return;
  try {
    await call('/api/vantrel/files/mkdir', { method: 'POST', body: { path: join(cwd, name) } });
    view.folder.value = '';
    open(cwd);
  } catch (e) {
    toastError('新建文件夹失败', e);
  }
}

// Share links. The backend behind this page serves no pages (the /p/<id>
// page is the server mode's), and the link is the local service's own
// address: only this machine can open it. Opened from this window, the
// file shows in the preview box; the copied link opens the shared file
// through its render route, which loads it from its own folder (a shared
// HTML page finds its images and styles). A protected link opens with the
// password in it.
function linkURL(id, password = '') {
  const url = API_BASE + '/api/vantrel/preview/' + encodeURIComponent(id) + '/render/';
  return password ? url + '?password=' + encodeURIComponent(password) : url;
}

// Who can open a link: in the desktop window the service listens on this
// machine only; a browser reached the server at an address others may too.
const WHO_OPENS = isDesktop
  ? '分享链接指向本机的服务地址，只有这台电脑能打开；在本页点链接或「打开」即在这里预览。'
  : '分享链接指向本服务的地址，能访问这个地址的人都能打开；在本页点链接或「打开」即在这里预览。';

function shareForm(f) {
  const password = el('input', { type: 'text', id: 'share-password', placeholder: '访问密码（可留空）', autocomplete: 'off' });
  const expiry = el('select', { id: 'share-expiry' },
                    [['3600', '1 小时'], ['86400', '1 天'], ['604800', '7 天'], ['-1', '永不过期']]
                      .map(([v, l]) => el('option', { value: v, text: l })));
  expiry.value = '86400';
  const result = el('div', { class: 'share-result' });
  const make = el('button', { type: 'button', id: 'share-create', text: '生成链接' });
  make.addEventListener('click', async () => {
    make.disabled = true;
    try {
      const link = await call('/api/vantrel/preview', { method: 'POST',
        body: { file_path: f.path, password: password.value, expires_in: Number(expiry.value) } });
      const url = linkURL(link.id);
      // Opened here, the link shows in this page's preview.
      const a = el('a', { class: 'share-url', href: url, text: url,
                          onclick: (e) => { e.preventDefault(); openShared(link.id); } });
      clear(result).append(a, copyButton(() => url, '复制链接'));
      if (password.value) {
        const withPassword = linkURL(link.id, password.value);
        result.append(copyButton(() => withPassword, '复制带密码的链接'),
                      el('p', { class: 'muted', text: '打开此链接需要访问密码：在链接后加 ?password=密码，或复制带密码的链接。' }));
      }
      loadLinks();
    } catch (e) {
      clear(result).append(el('span', { class: 'error', text: failText('生成失败', e) }));
    } finally {
      make.disabled = false;
    }
  });
  clear(view.share).append(el('div', { class: 'preview-head' }, el('h3', { text: '分享「' + f.name + '」' }),
                              el('button', { type: 'button', class: 'link share-close', text: '关闭',
                                             onclick: () => { view.share.hidden = true; } })),
                           el('p', { class: 'muted', text: WHO_OPENS }),
                           el('div', { class: 'row' }, password, expiry, make), result);
  view.share.hidden = false;
}

async function loadLinks() {
  let links = [];
  try { links = await call('/api/vantrel/preview'); } catch (e) {
    clear(view.links).append(el('li', { class: 'error', text: failText('无法读取分享链接', e) }));
    return;
  }
  clear(view.links);
  if (!links || !links.length) view.links.append(el('li', { class: 'empty', text: '还没有分享链接' }));
  for (const l of links || []) {
    const url = linkURL(l.id);
    const when = l.expires_at > 0 ? '到期 ' + new Date(l.expires_at * 1000).toLocaleString('zh-CN', { hour12: false }) : '永不过期';
    view.links.append(el('li', { class: 'link-row', dataset: { id: l.id } },
      el('span', { class: 'link-file', text: l.file_path }), el('span', { class: 'muted', text: when }),
      el('button', { type: 'button', class: 'secondary share-open', text: '打开', onclick: () => openShared(l.id) }),
      copyButton(() => url, '复制链接'),
      confirmButton({ class: 'danger revoke' }, '撤销', '确认撤销', async () => {
        try {
          await call('/api/vantrel/preview/' + encodeURIComponent(l.id), { method: 'DELETE' });
        } catch (e) {
          toastError('撤销失败', e);
        }
        loadLinks();
      })));
  }
}

export function mountFiles(container) {
  const picker = el('input', { type: 'file', id: 'upload-input', multiple: true, hidden: true });
  const folder = el('input', { type: 'text', id: 'new-folder-name', placeholder: '新文件夹名称' });
  const body = el('tbody', { id: 'file-list' });
  const crumbsBox = el('div', { class: 'crumbs', id: 'file-crumbs' });
  const previewBox = el('div', { id: 'file-preview', class: 'panel preview', hidden: true });
  const share = el('div', { id: 'share-panel', class: 'panel', hidden: true });
  const links = el('ul', { id: 'share-links', class: 'share-links' });
  const progress = el('div', { id: 'upload-progress', class: 'uploads', hidden: true });
  const drop = el('div', { id: 'file-drop', class: 'panel drop-zone' },
    el('div', { class: 'view-head' }, crumbsBox,
       el('div', { class: 'row' },
          el('button', { type: 'button', id: 'upload', text: '上传', onclick: () => picker.click() }),
          folder, el('button', { type: 'button', class: 'secondary', id: 'new-folder', text: '新建文件夹', onclick: mkdir }))),
    el('p', { class: 'muted', text: '可将文件拖到此处上传到当前文件夹。' }), progress,
    el('table', { class: 'table' }, el('thead', {}, el('tr', {}, ['名称', '大小', '修改时间', ''].map((h) => el('th', { text: h })))), body));
  picker.addEventListener('change', () => { upload([...picker.files]); picker.value = ''; });
  dropTarget(drop, upload);
  container.append(el('section', { id: 'files-view', class: 'view files' }, el('h2', { text: '文件' }),
    drop, previewBox, share,
    el('div', { class: 'panel' }, el('h3', { text: '分享链接' }), el('p', { class: 'muted', text: WHO_OPENS }), links), picker));
  view = { body, crumbs: crumbsBox, preview: previewBox, share, links, folder, progress };
  // Esc closes the preview, then the share panel, of the view on screen.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.isComposing || container.closest('[hidden]')) return;
    const box = !previewBox.hidden ? previewBox : !share.hidden ? share : null;
    if (!box) return;
    box.hidden = true;
    e.preventDefault();
  });
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'files') { open(cwd); loadLinks(); } });
}

// Views over what the API lists: scheduled tasks (schedules.js), long-term memories,
// skills (installed and the market), and the set-up and runtime status
// with the log download.
import { API_BASE, authFetch } from './app.js';
import { call } from './api.js';
import { clear, confirmButton, el, failText, toast, toastError } from './dom.js';
import { schedulePanel, when } from './schedules.js';

function table(id, heads, rows) {
  return el('table', { id, class: 'table' }, el('thead', {}, el('tr', {}, heads.map((h) => el('th', { text: h })))),
            el('tbody', {}, rows));
}

function section(id, title, ...children) {
  return el('section', { id, class: 'view' }, el('h2', { text: title }), ...children);
}

// Loads into `box` whenever the view is shown, the first time included.
function mountList(container, id, title, name, load, head = null) {
  const box = el('div', { class: 'panel', id: id + '-body' }, el('p', { class: 'muted', text: '加载中…' }));
  container.append(section(id, title, head, box));
  const reload = () => load(box).catch((e) => clear(box).append(el('p', { class: 'error', text: '读取失败：' + e.message })));
  window.addEventListener('vantrel:view', (e) => { if (e.detail === name) reload(); });
  return reload;
}

export function mountSchedules(container) {
  const { node, reload } = schedulePanel('schedule-table');
  container.append(section('schedules-view', '定时任务', el('div', { class: 'panel', id: 'schedules-view-body' }, node)));
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'schedules') reload(); });
}

// The layers' counts, clear (asks first) and crystallize a session into a
// procedure.
function memoryTools(reload) {
  const stats = el('div', { id: 'memory-stats', class: 'muted memory-stats' });
  const sessionPick = el('select', { id: 'crystallize-session', title: '会话' });
  const result = el('div', { id: 'crystallize-result', role: 'status' });
  const wipe = confirmButton({ id: 'memory-clear' }, '清空记忆', '确认清空全部记忆', async () => {
    try {
      const r = await call('/api/vantrel/memory/clear', { method: 'POST' });
      toast(`已清空 ${(r && r.cleared) || 0} 条记忆`);
    } catch (e) {
      toastError('清空失败', e);
      throw e;
    }
    wipe.disabled = false;
    wipe.classList.remove('armed');
    wipe.textContent = '清空记忆';
    reload();
  });
  const crystallize = el('button', { type: 'button', class: 'secondary', id: 'memory-crystallize', text: '结晶为流程',
    onclick: async () => {
      const sid = sessionPick.value;
      if (!sid) return clear(result).append(el('p', { class: 'error', text: '请先选择一个会话' }));
      crystallize.disabled = true;
      clear(result).append(el('p', { class: 'muted', text: '正在结晶…' }));
      try {
        const data = await call('/api/vantrel/sessions/' + encodeURIComponent(sid));
        const messages = (data.messages || []).filter((m) => (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string' && m.content)
          .map((m) => ({ role: m.role, content: m.content }));
        const sop = await call('/api/vantrel/memory/crystallize', { method: 'POST', body: { session_id: sid, messages } });
        clear(result).append(sop ? el('p', { class: 'ok', text: '已生成流程：' + (sop.title || sop.id || '') })
          : el('p', { class: 'muted', text: '这个会话里没有可以沉淀的流程' }));
        reload();
      } catch (e) {
        clear(result).append(el('p', { class: 'error', text: failText('结晶失败', e) }));
      } finally {
        crystallize.disabled = false;
      }
    } });
  const box = el('div', { class: 'panel memory-tools' }, stats,
                 el('div', { class: 'row' }, sessionPick, crystallize, wipe), result);
  box.load = async (enabled) => {
    box.hidden = !enabled;
    if (!enabled) return;
    // A failed count leaves the list above as it was drawn.
    const [counts, list] = await Promise.all([call('/api/vantrel/memory/stats').catch((e) => e),
                                              call('/api/vantrel/sessions').catch(() => ({}))]);
    if (counts instanceof Error) {
      stats.textContent = failText('读取统计失败', counts);
      return;
    }
    const layers = Object.entries(counts || {}).sort(([a], [b]) => Number(a) - Number(b));
    stats.textContent = layers.length ? '各层条目：' + layers.map(([l, n]) => `L${l} ${n} 条`).join(' · ') : '还没有分层的记忆';
    const kept = sessionPick.value;
    clear(sessionPick).append(el('option', { value: '', text: '选择要结晶的会话' }),
      ...((list && list.sessions) || []).map((s) => el('option', { value: s.session_id, text: s.title || s.session_id })));
    sessionPick.value = kept;
  };
  return box;
}

export function mountMemories(container) {
  const search = el('input', { type: 'text', id: 'memory-search', placeholder: '搜索记忆…' });
  let entries = [];
  let box;
  const draw = () => {
    const q = search.value.trim().toLowerCase();
    const shown = entries.filter((m) => !q || [m.summary, m.detail, ...(m.tags || [])].join(' ').toLowerCase().includes(q));
    clear(box).append(shown.length ? el('ul', { id: 'memory-list', class: 'memory-list' }, shown.map((m) => el('li', { class: 'memory-row' },
      el('div', { class: 'memory-summary', text: m.summary }),
      m.detail ? el('div', { class: 'muted memory-detail', text: m.detail }) : null,
      el('div', { class: 'muted memory-meta', text: [m.type, (m.tags || []).join('、'), when(m.created_at)].filter(Boolean).join(' · ') }),
      el('button', { type: 'button', class: 'danger', text: '删除', onclick: async () => {
        try { await call('/api/vantrel/memory', { method: 'DELETE', body: { summary: m.summary } }); } catch (e) {
          toastError('删除失败', e);
        }
        reload();
      } }))))
      : el('p', { class: 'empty', text: entries.length ? '没有匹配的记忆' : '还没有记忆（或长期记忆未启用）' }));
  };
  search.addEventListener('input', draw);
  const tools = memoryTools(() => reload());
  const reload = mountList(container, 'memories-view', '记忆', 'memories', async (b) => {
    box = b;
    const list = await call('/api/vantrel/memory');
    entries = list || [];
    draw();
    // Memory that is off lists as [], one that is on but empty as null: the
    // other routes answer only the latter.
    await tools.load(!(Array.isArray(list) && list.length === 0));
  }, el('div', {}, el('div', { class: 'row' }, search), tools));
}

// A skill's files, a folder at a time; a file's text shown below the list.
async function showSkillFiles(panel, slug, sub = '') {
  const base = '/api/vantrel/skills/' + encodeURIComponent(slug);
  const query = (p) => '?path=' + encodeURIComponent(p);
  panel.hidden = false;
  clear(panel).append(el('p', { class: 'muted', text: '加载中…' }));
  let data;
  try {
    data = await call(base + '/files' + (sub ? query(sub) : ''));
  } catch (e) {
    clear(panel).append(el('p', { class: 'error', text: failText('读取失败', e) }));
    return;
  }
  const content = el('pre', { class: 'skill-file-content', hidden: true });
  const open = async (f) => {
    if (f.is_dir) return showSkillFiles(panel, slug, f.path);
    try {
      const file = await call(base + '/file' + query(f.path));
      content.textContent = (file && file.content) ?? '';
      content.dataset.path = f.path;
      content.hidden = false;
    } catch (e) {
      toastError('读取失败', e);
    }
  };
  const up = sub ? el('li', { class: 'up' }, el('button', { type: 'button', class: 'link', text: '上一级',
    onclick: () => showSkillFiles(panel, slug, sub.split('/').slice(0, -1).join('/')) })) : null;
  const items = ((data && data.files) || []).map((f) => el('li', { dataset: { path: f.path } },
    el('button', { type: 'button', class: 'link', text: f.is_dir ? f.name + '/' : f.name, onclick: () => open(f) }),
    f.is_dir ? null : el('span', { class: 'muted', text: ` ${f.size} 字节` })));
  clear(panel).append(el('h4', { text: `${slug} 的文件` + (sub ? '：' + sub : '') }),
                      el('ul', { class: 'skill-file-list' }, up, items), content);
}

export function mountSkills(container) {
  const q = el('input', { type: 'text', id: 'skill-search', placeholder: '在市场中搜索技能…' });
  const market = el('div', { id: 'skill-market' });
  const find = el('form', { class: 'row', id: 'skill-search-form' }, q, el('button', { type: 'submit', text: '搜索' }));
  let installed = new Set();
  let found = null;  // the last search's skills, drawn again once the installed list changes
  const drawMarket = () => {
    if (!found) return;
    clear(market).append(found.length ? el('ul', { id: 'skill-market-list', class: 'skill-list' }, found.map((s) => el('li', { dataset: { slug: s.slug } },
      el('strong', { text: s.name || s.slug }),
      el('span', { class: 'muted', text: ' ' + [s.version && 'v' + s.version, s.owner, s.description_zh || s.description].filter(Boolean).join(' · ') }),
      installed.has(s.slug) ? el('span', { class: 'muted installed', text: '已安装' })
        : el('button', { type: 'button', class: 'secondary install', text: '安装', onclick: (e) => install(e.target, s.slug) }))))
      : el('p', { class: 'empty', text: '没有找到技能' }));
  };
  const install = async (button, slug) => {
    button.disabled = true;
    button.textContent = '安装中…';
    try {
      await call('/api/vantrel/skills/install', { method: 'POST', body: { slug } });
      toast('已安装 ' + slug);
    } catch (e) {
      toastError('安装失败', e);
    }
    reload();
  };
  find.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!q.value.trim()) return;
    found = null;
    clear(market).append(el('p', { class: 'muted', text: '搜索中…' }));
    try {
      const r = await call('/api/vantrel/skills/search?q=' + encodeURIComponent(q.value.trim()));
      found = (r && r.skills) || [];
      drawMarket();
    } catch (err) {
      clear(market).append(el('p', { class: 'error', text: '搜索失败：' + err.message }));
    }
  });
  const reload = mountList(container, 'skills-view', '技能', 'skills', async (box) => {
    const data = await call('/api/vantrel/skills');
    const skills = (data && data.skills) || [];
    installed = new Set(skills.map((s) => s.slug));
    const files = el('div', { id: 'skill-files', class: 'skill-files', hidden: true });
    clear(box).append(el('h3', { text: '已安装' }), skills.length ? el('ul', { id: 'skill-installed', class: 'skill-list' }, skills.map((s) => el('li', { dataset: { slug: s.slug } },
      el('strong', { text: s.name || s.slug }),
      el('span', { class: 'muted', text: ' ' + [s.version && 'v' + s.version, s.description].filter(Boolean).join(' · ') }),
      el('button', { type: 'button', class: 'secondary files', text: '文件', onclick: () => showSkillFiles(files, s.slug) }),
      confirmButton({ class: 'danger remove' }, '卸载', '确认卸载', async () => {
        try { await call('/api/vantrel/skills/' + encodeURIComponent(s.slug), { method: 'DELETE' }); } catch (e) {
          toastError('卸载失败', e);
        }
        reload();
      }))))
      : el('p', { class: 'empty', text: '还没有安装技能' }),
    files, el('h3', { text: '技能市场' }), find, market);
    drawMarket();
  });
}

// Set-up and runtime: the model set-up, the runtime's parts, the install
// job with its progress (polled while it runs), and the log download.
export function mountStatus(container) {
  let timer = null;
  // Kept across the view's redraws, so an answer still on its way lands in
  // the section the user sees.
  const tools = cliTools();
  const reload = mountList(container, 'status-view', '运行状态', 'status', async (box) => {
    const [setup, runtime] = await Promise.all([call('/api/vantrel/setup/status'),
      call('/api/vantrel/runtime/status').catch(() => null)]);
    const items = (runtime && runtime.items) || [];
    const running = runtime && runtime.init_status === 'running';
    const progress = el('progress', { id: 'init-progress', max: 100, value: (runtime && runtime.init_progress) || 0 });
    const start = el('button', { type: 'button', id: 'init-start', text: '安装运行环境', disabled: running, onclick: async () => {
      try { await call('/api/vantrel/setup/init', { method: 'POST' }); } catch (e) { toastError('无法开始', e); }
      reload();
    } });
    clear(box).append(
      el('div', { class: 'kv' }, el('span', { class: 'k', text: '模型' }),
         el('span', { id: 'setup-state', class: setup.setup_required ? 'error' : '',
                      text: setup.setup_required ? '未配置：请在设置中添加模型' : `已配置 ${setup.model_count} 个模型` })),
      el('div', { class: 'kv' }, el('span', { class: 'k', text: '登录' }), el('span', { text: setup.has_auth ? '已启用' : '未启用' })),
      runtime && runtime.confinement ? el('div', { class: 'kv' }, el('span', { class: 'k', text: '命令隔离' }),
        el('span', { id: 'confinement-state', class: runtime.confinement.startsWith('命令未隔离') ? 'error' : '', text: runtime.confinement })) : null,
      runtime ? el('div', {},
        el('h3', { text: '运行环境' + (runtime.runtime_dir ? '（' + runtime.runtime_dir + '）' : '') }),
        table('runtime-table', ['组件', '状态'], items.map((i) => el('tr', {},
          el('td', { text: i.name || i.Name || '' }), el('td', { class: i.ready ? '' : 'error', text: i.ready ? '就绪' : '未就绪' })))),
        el('div', { class: 'row' }, start, progress,
           el('span', { id: 'init-stage', class: runtime.init_error ? 'error' : 'muted',
                        text: [runtime.init_stage, runtime.init_error].filter(Boolean).join('：') }))) : '',
      el('div', { class: 'row' }, el('button', { type: 'button', class: 'secondary', id: 'download-logs', text: '下载日志', onclick: downloadLogs })),
      tools);
    tools.refresh();
    clearTimeout(timer);
    if (running) timer = setTimeout(reload, 1000);
  });
}

// The outside tools: their state, the Lark link, the Notion login, the
// AutoCLI install and the user list of the template skills. Their routes
// answer bare JSON with the HTTP status (Notion's use the envelope).
async function rawCall(path, method = 'GET', body) {
  const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
  const res = await authFetch(API_BASE + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  let data = {};
  try { data = await res.json(); } catch { data = {}; }
  return { ok: res.ok, data };
}

function cliTools() {
  const tbl = table('cli-table', ['工具', '状态', '说明'], [el('tr', {}, el('td', { colspan: 3, class: 'muted', text: '检测中…' }))]);
  const body = tbl.querySelector('tbody');
  const result = el('div', { id: 'cli-result', role: 'status' });
  const show = (text, url, bad) => {
    clear(result).append(el('span', { class: bad ? 'error' : '', text }));
    // A link from a tool's output opens only as a web address.
    if (url && /^https?:\/\//.test(url)) result.append(' ', el('a', { id: 'cli-link', href: url, target: '_blank', rel: 'noopener noreferrer', text: url }));
  };
  const act = (id, label, run) => el('button', { type: 'button', class: 'secondary', id, text: label, onclick: async (e) => {
    e.target.disabled = true;
    show(label + '…');
    try { await run(); } catch (err) { show(label + '失败：' + err.message, '', true); }
    e.target.disabled = false;
    draw();
  } });
  const lark = (route) => async () => {
    const r = await rawCall('/api/vantrel/lark/' + route, 'POST');
    if (!r.ok) return show(r.data.error || r.data.message || '请求失败', '', true);
    show(r.data.message || '', r.data.url);
  };
  const name = el('input', { id: 'mapping-name', placeholder: '姓名' });
  const openId = el('input', { id: 'mapping-open-id', placeholder: 'open_id' });
  const mapping = el('form', { id: 'user-mapping', class: 'row' }, name, openId, el('button', { type: 'submit', text: '保存用户映射' }));
  // Only the answer to the latest save is shown: an earlier one that comes
  // back later would show a result the user has moved past.
  let saves = 0;
  mapping.addEventListener('submit', async (e) => {
    e.preventDefault();
    const turn = ++saves;
    const pair = { name: name.value.trim(), open_id: openId.value.trim() };
    const r = await rawCall('/api/vantrel/lark/user-mapping', 'POST', pair)
      .catch((err) => ({ ok: false, data: { error: err.message } }));
    if (turn !== saves) return;
    if (r.ok) show('已保存 ' + pair.name); else show('保存失败：' + (r.data.error || '请求失败'), '', true);
  });
  const row = (tool, ready, state, detail) => el('tr', { dataset: { tool } }, el('td', { text: tool }),
    el('td', { class: ready ? '' : 'error', text: state }), el('td', { class: 'muted', text: detail || '' }));
  async function draw() {
    const [l, n, a] = await Promise.all([
      rawCall('/api/vantrel/lark/status').then((r) => r.data).catch(() => null),
      call('/api/vantrel/notion/status').catch(() => null),
      rawCall('/api/vantrel/autocli/status').then((r) => r.data).catch(() => null)]);
    clear(body).append(
      l ? row('lark-cli', l.logged_in, !l.installed ? '未安装' : l.logged_in ? '已登录' + (l.user ? '：' + l.user : '') : l.configured ? '已配置' : '未配置', l.message)
        : row('lark-cli', false, '读取失败'),
      n ? row('ntn', n.logged_in, !n.installed ? '未安装' : n.logged_in ? '已登录' : '未登录', [n.version, n.message].filter(Boolean).join(' · '))
        : row('ntn', false, '读取失败'),
      a ? row('autocli', a.installed, a.installed ? `已安装（${a.sites_count} 个站点）` : '未安装', [a.version, a.message].filter(Boolean).join(' · '))
        : row('autocli', false, '读取失败'));
  }
  const view = el('div', { id: 'cli-tools' }, el('h3', { text: '外部工具' }), tbl,
    el('div', { class: 'row' },
      act('lark-init', '初始化飞书配置', lark('init')),
      act('lark-login', '飞书登录', lark('login')),
      act('notion-login', 'Notion 登录', async () => {
        const d = await call('/api/vantrel/notion/login', { method: 'POST' });
        show(d.message || '', d.url);
      }),
      act('autocli-install', '安装 autocli', async () => {
        const r = await rawCall('/api/vantrel/autocli/install', 'POST');
        show(r.data.message || '请求失败', '', !r.ok);
      })),
    mapping, result);
  view.refresh = () => draw().catch(() => {});
  return view;
}

async function downloadLogs() {
  try {
    const res = await authFetch(API_BASE + '/api/vantrel/system/logs');
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const url = URL.createObjectURL(await res.blob());
    const a = el('a', { href: url, download: 'vantrel-logs.zip' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (e) {
    toastError('下载日志失败', e);
  }
}

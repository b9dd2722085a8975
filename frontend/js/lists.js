// Views over what the API lists: scheduled tasks, long-term memories,
// skills (installed and the market), and the set-up and runtime status
// with the log download.
import { API_BASE, authHeaders } from './app.js';
import { call } from './api.js';
import { clear, confirmButton, el, toast } from './dom.js';

function when(text) {
  const d = new Date(text);
  return !text || Number.isNaN(d.getTime()) || d.getFullYear() < 2000 ? '' : d.toLocaleString('zh-CN', { hour12: false });
}

function table(id, heads, rows) {
  return el('table', { id, class: 'table' }, el('thead', {}, el('tr', {}, heads.map((h) => el('th', { text: h })))),
            el('tbody', {}, rows));
}

function section(id, title, ...children) {
  return el('section', { id, class: 'view' }, el('h2', { text: title }), ...children);
}

// Loads into `box` on mount and whenever the view is shown again.
function mountList(container, id, title, name, load, head = null) {
  const box = el('div', { class: 'panel', id: id + '-body' }, el('p', { class: 'muted', text: '加载中…' }));
  container.append(section(id, title, head, box));
  const reload = () => load(box).catch((e) => clear(box).append(el('p', { class: 'error', text: '读取失败：' + e.message })));
  window.addEventListener('vantrel:view', (e) => { if (e.detail === name) reload(); });
  reload();
  return reload;
}

const SCHEDULE_STATUS = { pending: '等待中', running: '运行中', completed: '已完成', failed: '失败', cancelled: '已取消' };

export function mountSchedules(container) {
  const reload = mountList(container, 'schedules-view', '定时任务', 'schedules', async (box) => {
    const data = await call('/api/vantrel/schedules');
    const tasks = (data && data.tasks) || [];
    clear(box).append(tasks.length ? table('schedule-table', ['任务', '周期', '下次运行', '上次运行', '状态', ''],
      tasks.map((t) => el('tr', { class: 'schedule-row', dataset: { id: t.id } },
        el('td', { text: t.task }), el('td', { text: t.one_time ? '一次' : (t.cron_expr || '') }),
        el('td', { text: when(t.next_run_at) }), el('td', { text: when(t.last_run_at) }),
        el('td', { text: SCHEDULE_STATUS[t.status] || t.status || '' }),
        el('td', {}, t.status === 'pending' || t.status === 'running'
          ? el('button', { type: 'button', class: 'danger', text: '取消', onclick: async () => {
            try { await call(`/api/vantrel/schedules/${encodeURIComponent(t.id)}/cancel`, { method: 'POST' }); } catch (e) {
              toast('取消失败：' + e.message, 'error');
            }
            reload();
          } }) : null))))
      : el('p', { class: 'empty', text: '还没有定时任务。在聊天中让智能体安排即可。' }));
  });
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
          toast('删除失败：' + e.message, 'error');
        }
        reload();
      } }))))
      : el('p', { class: 'empty', text: entries.length ? '没有匹配的记忆' : '还没有记忆（或长期记忆未启用）' }));
  };
  search.addEventListener('input', draw);
  const reload = mountList(container, 'memories-view', '记忆', 'memories', async (b) => {
    box = b;
    entries = (await call('/api/vantrel/memory')) || [];
    draw();
  }, el('div', { class: 'row' }, search));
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
      toast('安装失败：' + e.message, 'error');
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
    clear(box).append(el('h3', { text: '已安装' }), skills.length ? el('ul', { id: 'skill-installed', class: 'skill-list' }, skills.map((s) => el('li', { dataset: { slug: s.slug } },
      el('strong', { text: s.name || s.slug }),
      el('span', { class: 'muted', text: ' ' + [s.version && 'v' + s.version, s.description].filter(Boolean).join(' · ') }),
      confirmButton({ class: 'danger remove' }, '卸载', '确认卸载', async () => {
        try { await call('/api/vantrel/skills/' + encodeURIComponent(s.slug), { method: 'DELETE' }); } catch (e) {
          toast('卸载失败：' + e.message, 'error');
        }
        reload();
      }))))
      : el('p', { class: 'empty', text: '还没有安装技能' }),
    el('h3', { text: '技能市场' }), find, market);
    drawMarket();
  });
}

// Set-up and runtime: the model set-up, the runtime's parts, the install
// job with its progress (polled while it runs), and the log download.
export function mountStatus(container) {
  let timer = null;
  const reload = mountList(container, 'status-view', '运行状态', 'status', async (box) => {
    const [setup, runtime] = await Promise.all([call('/api/vantrel/setup/status'),
      call('/api/vantrel/runtime/status').catch(() => null)]);
    const items = (runtime && runtime.items) || [];
    const running = runtime && runtime.init_status === 'running';
    const progress = el('progress', { id: 'init-progress', max: 100, value: (runtime && runtime.init_progress) || 0 });
    const start = el('button', { type: 'button', id: 'init-start', text: '安装运行环境', disabled: running, onclick: async () => {
      try { await call('/api/vantrel/setup/init', { method: 'POST' }); } catch (e) { toast('无法开始：' + e.message, 'error'); }
      reload();
    } });
    clear(box).append(
      el('div', { class: 'kv' }, el('span', { class: 'k', text: '模型' }),
         el('span', { id: 'setup-state', class: setup.setup_required ? 'error' : '',
                      text: setup.setup_required ? '未配置：请在设置中添加模型' : `已配置 ${setup.model_count} 个模型` })),
      el('div', { class: 'kv' }, el('span', { class: 'k', text: '登录' }), el('span', { text: setup.has_auth ? '已启用' : '未启用' })),
      runtime ? el('div', {},
        el('h3', { text: '运行环境' + (runtime.runtime_dir ? '（' + runtime.runtime_dir + '）' : '') }),
        table('runtime-table', ['组件', '状态'], items.map((i) => el('tr', {},
          el('td', { text: i.name || i.Name || '' }), el('td', { class: i.ready ? '' : 'error', text: i.ready ? '就绪' : '未就绪' })))),
        el('div', { class: 'row' }, start, progress,
           el('span', { id: 'init-stage', class: runtime.init_error ? 'error' : 'muted',
                        text: [runtime.init_stage, runtime.init_error].filter(Boolean).join('：') }))) : null,
      el('div', { class: 'row' }, el('button', { type: 'button', class: 'secondary', id: 'download-logs', text: '下载日志', onclick: downloadLogs })));
    clearTimeout(timer);
    if (running) timer = setTimeout(reload, 1000);
  });
}

async function downloadLogs() {
  try {
    const res = await fetch(API_BASE + '/api/vantrel/system/logs', { headers: authHeaders() });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const url = URL.createObjectURL(await res.blob());
    const a = el('a', { href: url, download: 'vantrel-logs.zip' });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (e) {
    toast('下载日志失败：' + e.message, 'error');
  }
}

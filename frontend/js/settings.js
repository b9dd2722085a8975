// Settings over the configuration endpoints: models, search, memory, the
// channels' allow lists, custom agents, MCP servers, the roundtable, the
// OpenAI-compatible endpoint's keys and the server. Each part saves its own section; a section the request leaves out
// stays as stored. Keys come masked and an untouched key goes back as its
// mask, which the server reads as "keep the stored key".
import { API_BASE, loginChanged, socketURL } from './app.js';
import { call } from './api.js';
import { clear, confirmButton, el, explain, failText, toast, toastError } from './dom.js';
import { isDesktop } from './desktop.js';

let root;
let config = null;
let providers = [];
let wanted = null;  // the model whose key the user was sent here to fill in
let toolGroups = [];  // [{name, available, reason}]
let templateVars = [];  // [{name, description, example}]
let started = null;  // the server section as the running service took it
let restartDue = false;  // a saved setting waits for the service's restart

// A field of a section: [key, label, kind, extra]; kind is text, secret,
// number, float, bool or select (extra: the options).
const SEARCH_FIELDS = [
  ['api_key', 'API Key', 'secret'],
  ['base_url', '服务地址', 'text'],
  ['count', '结果条数', 'number'],
  ['timeout', '超时（秒）', 'number'],
  ['need_content', '抓取正文', 'bool'],
];
const MEMORY_FIELDS = [
  ['enabled', '启用长期记忆', 'bool'],
  ['evolution_enabled', '启用记忆演化', 'bool'],
  ['quality_gate_enabled', '启用质量门控', 'bool'],
  ['max_l1_entries', 'L1 条目上限', 'number'],
  ['max_l2_entries', 'L2 条目上限', 'number'],
  ['l3_dir', 'L3 目录', 'text'],
  ['l4_compress_after_sessions', 'L4 压缩间隔（会话数）', 'number'],
];
const SERVER_FIELDS = [
  ['host', '监听地址', 'text'],
  ['port', '端口', 'number'],
  ['log_level', '日志级别', 'select', ['', 'debug', 'info', 'warn', 'error']],
];
const AUTH_FIELDS = [
  ['enabled', '启用登录', 'bool'],
  ['username', '用户名', 'text'],
  ['password', '密码', 'secret'],
];
// Who each chat channel admits, as the channels view lists them.
const CHANNEL_ALLOW = [['weixin', '微信'], ['qq', 'QQ'], ['discord', 'Discord']];
const MODEL_FIELDS = [
  ['name', '名称', 'text'],
  ['provider', '提供方', 'provider'],
  ['base_url', '接口地址', 'text'],
  ['api_key', 'API Key', 'secret'],
  ['model', '模型', 'text'],
  ['max_tokens', '最大输出 Token', 'number'],
  ['temperature', '温度', 'float'],
  ['timeout', '超时（秒）', 'number'],
  ['extra_headers', '额外请求头', 'text'],
];

function input(obj, [key, label, kind, extra]) {
  const value = obj[key];
  let control;
  if (kind === 'bool') {
    control = el('input', { type: 'checkbox', name: key, checked: Boolean(value) });
  } else if (kind === 'select' || kind === 'provider') {
    const options = kind === 'provider' ? providers.map((p) => [p.id || p.name, p.name || p.id]) :
      extra.map((o) => [o, o || '默认']);
    if (value && !options.some(([v]) => v === value)) options.push([value, value]);
    control = el('select', { name: key }, options.map(([v, l]) => el('option', { value: v, text: l })));
    control.value = value || '';
  } else {
    control = el('input', {
      type: kind === 'number' || kind === 'float' ? 'number' : 'text',
      step: kind === 'float' ? 'any' : null,
      name: key,
      autocomplete: 'off',
      spellcheck: 'false',
      value: value === undefined || value === null ? '' : String(value),
    });
    if (kind === 'secret') {
      // Hidden as a password is, until the user asks to see it.
      control.type = 'password';
      control.classList.add('secret');
      control.autocomplete = 'new-password';
      const show = el('button', { type: 'button', class: 'link reveal', text: '显示',
        onclick: () => {
          const hidden = control.type === 'password';
          control.type = hidden ? 'text' : 'password';
          show.textContent = hidden ? '隐藏' : '显示';
        } });
      control.dataset.kind = kind;
      return el('label', { class: 'field ' + kind }, el('span', { text: label }),
                el('span', { class: 'secret-box' }, control, show));
    }
  }
  control.dataset.kind = kind;
  return el('label', { class: 'field ' + kind }, el('span', { text: label }), control);
}

// The form's values over a copy of the loaded object, so keys the form does
// not show go back as they came.
function read(form, base, skip = null) {
  const out = { ...base };
  for (const c of form.querySelectorAll('[name]')) {
    if (skip && skip.contains(c)) continue;
    const kind = c.dataset.kind;
    if (kind === 'bool') out[c.name] = c.checked;
    else if (kind === 'number') out[c.name] = c.value === '' ? 0 : Math.trunc(Number(c.value));
    else if (kind === 'float') out[c.name] = c.value === '' ? 0 : Number(c.value);
    else out[c.name] = c.value;
  }
  return out;
}

// A save's error, in Chinese, in the form's own error line (and on the
// field it names, when one does), so it stays beside what to mend.
function showError(form, text, field = null) {
  for (const n of form.querySelectorAll('.invalid')) n.classList.remove('invalid');
  let box = form.querySelector(':scope > .form-error');
  if (!box) {
    box = el('p', { class: 'error form-error', role: 'alert' });
    const row = form.querySelector(':scope > .row:last-child');
    if (row) row.before(box);
    else form.append(box);
  }
  box.textContent = text || '';
  box.hidden = !text;
  if (field) {
    field.classList.add('invalid');
    const label = field.closest('label') || field.parentElement;
    let note = label.querySelector('.field-error');
    if (!note) label.append(note = el('span', { class: 'error field-error' }));
    note.textContent = text;
    field.focus();
  }
}

// What the running service took at its start and keeps until a restart:
// its address and log level. (A change of the login, its switch included,
// ends the page's login at once; the desktop program sets the address and
// the login itself at each start.)
function restartNeeded(before, after) {
  const keys = isDesktop ? ['log_level'] : ['host', 'port', 'log_level'];
  return keys.some((k) => (before[k] ?? '') !== (after[k] ?? ''));
}

// Resolves once the service has gone and answers again: a socket of its own
// closes when the old one stops, then /health answers (with the login on it
// answers too, with the login page). Null when the wait ran out.
async function restartAndWait() {
  const socket = await new Promise((resolve) => {
    const ws = new WebSocket(socketURL());
    ws.addEventListener('open', () => resolve(ws));
    ws.addEventListener('error', () => resolve(null));
  });
  const gone = socket ? new Promise((r) => socket.addEventListener('close', r)) : null;
  try {
    await call('/api/vantrel/restart', { method: 'POST' });
  } catch (e) {
    if (socket) socket.close();
    throw e;
  }
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  if (gone) await Promise.race([gone, pause(60_000)]);
  for (let i = 0; i < 240; i++) {
    try {
      if ((await fetch(API_BASE + '/health', { cache: 'no-store' })).ok) return true;
    } catch (e) { /* not back yet */ }
    await pause(250);
  }
  return null;
}

function restartButton(id) {
  return confirmButton({ id, class: 'secondary restart' }, '重启服务', '确认重启', async () => {
    try {
      toast('服务正在重启…');
      if (!(await restartAndWait())) throw new Error('服务没有在一分钟内恢复');
    } catch (e) {
      toastError('重启失败', e);
      throw e;
    }
    window.location.reload();
  });
}

async function save(section, value, button, saved = null) {
  button.disabled = true;
  const form = button.closest('form');
  if (form) showError(form, '');
  try {
    const data = await call('/api/vantrel/config', { method: 'PUT', body: { [section]: value } });
    // The desktop window has no login; a browser's ends with the change.
    if (data && data.auth_changed && !isDesktop) {
      toast('已保存');
      loginChanged();
      return;
    }
    if (data && data.warning) toast('已保存，但需要注意：' + explain(data.warning), 'error');
    else toast('已保存');
    if (saved) saved();
    window.dispatchEvent(new CustomEvent('vantrel:config-saved'));
    await load();
  } catch (e) {
    toastError('保存失败', e);
    if (form) showError(form, failText('保存失败', e));
  } finally {
    button.disabled = false;
  }
}

function sectionForm(id, title, fields, obj, onSave, extra = null) {
  const form = el('form', { id, class: 'panel settings-form' }, el('h3', { text: title }),
                  fields.map((f) => input(obj, f)), extra);
  const button = el('button', { type: 'submit', text: '保存' });
  form.append(el('div', { class: 'row' }, button));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    onSave(form, button);
  });
  return form;
}

// One model: a summary line that opens its form. One card is open at a
// time, so the list stays readable with many models.
function modelCard(m, list) {
  const summary = el('summary', { class: 'model-summary' },
                     el('span', { class: 'model-name', text: m.name || '新模型' }),
                     el('span', { class: 'muted model-meta', text: [m.provider, m.model].filter(Boolean).join(' · ') }));
  const result = el('div', { class: 'model-test-result', role: 'status' });
  const test = el('button', { type: 'button', class: 'secondary model-test', text: '测试' });
  const card = el('details', { class: 'model-card' }, summary,
                  el('div', { class: 'model-fields' }, MODEL_FIELDS.map((f) => input(m, f))),
                  el('div', { class: 'row' }, test,
                     el('button', { type: 'button', class: 'danger', text: '删除此模型', onclick: () => card.remove() })),
                  result);
  // The name the stored entry had: its key stays with it when renamed.
  card.dataset.original = m.name || '';
  card.base = m;
  card.addEventListener('toggle', () => {
    if (!card.open) return;
    for (const other of list.querySelectorAll('.model-card[open]')) if (other !== card) other.open = false;
  });
  card.querySelector('input[name="name"]').addEventListener('input', (e) => {
    summary.firstChild.textContent = e.target.value || '新模型';
  });
  test.addEventListener('click', () => testModel(card, test, result));
  return card;
}

// Asks the service for its models with what the card holds; a stored key
// left as its mask goes as empty, which the server reads as "the stored one".
async function testModel(card, button, result) {
  const value = (name) => card.querySelector(`[name="${name}"]`).value.trim();
  let key = value('api_key');
  if (card.base.has_api_key && key === card.base.api_key) key = '';
  button.disabled = true;
  clear(result).append(el('span', { class: 'muted', text: '正在连接…' }));
  try {
    const models = await call('/api/vantrel/providers/models',
                              { method: 'POST', body: { provider: value('provider'), base_url: value('base_url'), api_key: key } });
    const names = (models || []).map((x) => (x && (x.id || x.name)) || String(x));
    clear(result).append(el('div', { class: 'ok', text: `连接成功，服务提供 ${names.length} 个模型：` }),
                         el('ul', { class: 'model-names' }, names.slice(0, 50).map((n) => el('li', { text: n }))));
  } catch (e) {
    clear(result).append(el('div', { class: 'error', text: failText('测试失败', e) + '。请检查接口地址和 API Key。' }));
  } finally {
    button.disabled = false;
  }
}

function openCard(card, list) {
  for (const other of list.querySelectorAll('.model-card[open]')) if (other !== card) other.open = false;
  card.open = true;
  const key = card.querySelector('input[name="api_key"]');
  card.scrollIntoView({ block: 'nearest' });
  key.focus();
}

// Opens the named model with its key field focused (the chat's first-run
// guide sends the user to the seeded `default`, which has no key yet).
export function openModel(name) {
  wanted = name;
  showWanted();
}

// Once the view is on screen: a hidden field takes no focus.
function showWanted() {
  const list = root && root.querySelector('#model-list');
  if (!wanted || !list || !root.isConnected || root.closest('[hidden]')) return;
  const cards = [...list.querySelectorAll('.model-card')];
  const card = cards.find((c) => c.dataset.original === wanted) || cards.find((c) => !c.base.has_api_key);
  wanted = null;
  if (card) openCard(card, list);
  else root.querySelector('#add-model').click();
}

function modelsPanel(models) {
  const list = el('div', { id: 'model-list', class: 'model-list' });
  for (const m of models) list.append(modelCard(m, list));
  const first = list.querySelector('.model-card');
  if (first) first.open = true;
  const add = el('button', { type: 'button', class: 'secondary', id: 'add-model', text: '添加模型',
    onclick: () => {
      const card = modelCard({ name: list.childElementCount ? '' : 'default',
        provider: (providers[0] && (providers[0].id || providers[0].name)) || 'openai', base_url: '', api_key: '', model: '',
        timeout: 0, extra_headers: '' }, list);
      list.append(card);
      card.open = true;
      root.querySelector('#no-models')?.remove();
      card.querySelector('input[name="name"]').focus();
    } });
  const button = el('button', { type: 'submit', text: '保存' });
  const form = el('form', { id: 'models-form', class: 'panel settings-form' },
                  el('h3', { text: '模型' }),
                  el('p', { class: 'muted', text: '名为 default 的模型在未指定模型时使用。' }),
                  models.length ? null : el('p', { class: 'muted', id: 'no-models', text: '还没有模型：点「添加模型」。' }),
                  list, el('div', { class: 'row' }, add, button));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    // A name twice would be refused by the server in English; say here which
    // card already has it, and open that one.
    const seen = new Map();
    for (const card of list.querySelectorAll('.model-card')) {
      const name = card.querySelector('input[name="name"]').value.trim();
      if (!name || !seen.has(name)) {
        seen.set(name, card);
        continue;
      }
      const first = seen.get(name);
      toast(`保存失败：已有名为「${name}」的模型。请在已打开的「${name}」中填写 API Key 等信息，` +
            '并删除新添加的那一个，或给新模型换一个名称。', 'error');
      openCard(first, list);
      return;
    }
    const out = [];
    for (const card of list.querySelectorAll('.model-card')) {
      const base = { ...card.base };
      delete base.has_api_key;
      const m = read(card, base);
      if (card.dataset.original) m.original_name = card.dataset.original;
      out.push(m);
    }
    save('models', out, button);
  });
  return form;
}

// The allow lists of the channels. The section goes back whole, each
// channel's other keys as they came (secrets as their masks, which the
// server reads as "keep the stored one").
function channelsForm(channels) {
  const boxes = CHANNEL_ALLOW.map(([key, label]) => el('div', { class: 'channel-allow-field', dataset: { channel: key } },
    input(channels[key] || {}, ['allow_from', label + ' 允许的发送者', 'text'])));
  const note = el('p', { class: 'muted', text: '发送者 ID 以英文逗号分隔；留空则不接收任何人的消息。' });
  return sectionForm('channels-form', '渠道', [], {}, (form, button) => {
    const next = { ...channels };
    for (const box of boxes) next[box.dataset.channel] = read(box, channels[box.dataset.channel] || {});
    save('channels', next, button);
  }, [note, ...boxes]);
}

// Lines of a textarea as a list, blank lines left out.
function lines(text) { return text.split('\n').map((l) => l.trim()).filter(Boolean); }

// A list of cards, each an entry of a config list, with add and a save of
// its own; build(entry) gives the card's body, collect(card, names seen)
// its entry back, or a [message, field] pair the save stops at.
function cardList({ id, title, note, items, label, blank, build, collect, onSave }) {
  const list = el('div', { class: 'card-list', id: id + '-list' });
  const card = (item) => {
    const c = el('details', { class: 'entry-card' },
                 el('summary', { text: item.name || label }),
                 build(item),
                 el('div', { class: 'row' }, el('button', { type: 'button', class: 'danger remove', text: '删除',
                                                          onclick: () => c.remove() })));
    c.base = item;
    const name = c.querySelector('[name="name"]');
    if (name) name.addEventListener('input', () => { c.firstChild.textContent = name.value || label; });
    return c;
  };
  for (const item of items) list.append(card(item));
  const add = el('button', { type: 'button', class: 'secondary add', text: '添加' + label,
    onclick: () => {
      const c = card(blank());
      list.append(c);
      c.open = true;
      c.querySelector('[name]')?.focus();
    } });
  const button = el('button', { type: 'submit', text: '保存' });
  const form = el('form', { id, class: 'panel settings-form' }, el('h3', { text: title }),
                  note ? el('p', { class: 'muted', text: note }) : null, list, el('div', { class: 'row' }, add, button));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const out = [];
    const seen = new Set();
    for (const c of list.querySelectorAll('.entry-card')) {
      const got = collect(c, seen);
      if (Array.isArray(got)) {
        c.open = true;
        showError(form, got[0], got[1]);
        return;
      }
      out.push(got);
    }
    onSave(out, button);
  });
  return form;
}

function textArea(name, label, value, rows = 4) {
  return el('label', { class: 'field textarea' }, el('span', { text: label }),
            el('textarea', { name, rows, spellcheck: 'false', text: value || '' }));
}

function modelSelect(value) {
  return input({ model: value }, ['model', '模型', 'select', ['', ...(config.models || []).map((m) => m.name).filter(Boolean)]]);
}

// The names of a list of cards: empty or twice is refused before the save.
function checkName(card, seen, what) {
  const field = card.querySelector('[name="name"]');
  const name = field.value.trim();
  if (!name) return [`${what}名称不能为空`, field];
  if (seen.has(name)) return [`已有名为「${name}」的${what}，请换一个名称`, field];
  seen.add(name);
  return null;
}

// Custom agents: a prompt (with the template variables it may hold), a
// model and the tool groups it may use. Saved in the custom section with
// the MCP servers as stored.
function agentsPanel(custom) {
  const form = cardList({
    id: 'custom-agents-form', title: '自定义智能体', label: '智能体',
    note: '提示词中可以写以下变量，运行时替换为实际值。',
    items: custom.agents || [],
    blank: () => ({ name: '', desc: '', system_prompt: '', model: '', tools: [] }),
    build: (a) => {
      const prompt = textArea('system_prompt', '提示词', a.system_prompt, 6);
      const area = prompt.querySelector('textarea');
      const vars = el('div', { class: 'template-vars' }, templateVars.map((v) => el('button', {
        type: 'button', class: 'chip template-var', title: `${v.description}，例如 ${v.example}`, text: `{${v.name}}`,
        onclick: () => {
          const at = area.selectionStart ?? area.value.length;
          area.setRangeText(`{${v.name}}`, at, area.selectionEnd ?? at, 'end');
          area.focus();
        } })));
      const chosen = new Set(a.tools || []);
      const groups = el('fieldset', { class: 'tool-groups' }, el('legend', { text: '工具组' }),
        toolGroups.map((g) => el('label', { class: 'tool-group' + (g.available ? '' : ' unavailable') },
          el('input', { type: 'checkbox', value: g.name, checked: chosen.has(g.name) }),
          el('span', { text: g.name }),
          el('span', { class: 'muted', text: g.available ? '可用' : '不可用' + (g.reason ? '：' + g.reason : '') }))));
      return el('div', { class: 'entry-fields' }, input(a, ['name', '名称', 'text']), input(a, ['desc', '描述', 'text']),
                modelSelect(a.model), prompt, vars, groups);
    },
    collect: (c, seen) => {
      const bad = checkName(c, seen, '智能体');
      if (bad) return bad;
      const a = read(c.querySelector('.entry-fields'), c.base, c.querySelector('.tool-groups'));
      a.name = a.name.trim();
      const tools = [...c.querySelectorAll('.tool-groups input:checked')].map((b) => b.value);
      a.tools = tools.length || Array.isArray(c.base.tools) ? tools : c.base.tools ?? null;
      return a;
    },
    onSave: (agents, button) => save('custom', { ...custom, agents }, button),
  });
  return form;
}

const TRANSPORTS = [['stdio', 'stdio（本地命令）'], ['sse', 'SSE'], ['http', 'Streamable HTTP']];
const HEADER_NAME = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;

// One request header of a remote server. A stored value comes masked and
// goes back as its mask, which the server reads as "keep the stored value".
function headerRow(name = '', value = '') {
  const row = el('div', { class: 'header-row' },
    el('input', { type: 'text', class: 'header-name', placeholder: '名称，如 Authorization', 'aria-label': '请求头名称',
                  autocomplete: 'off', spellcheck: 'false', value: name }),
    el('input', { type: 'password', class: 'header-value secret', placeholder: '值', 'aria-label': '请求头的值',
                  autocomplete: 'new-password', value }),
    el('button', { type: 'button', class: 'danger remove-header', text: '删除', onclick: () => row.remove() }));
  return row;
}

// The header rows as a name -> value object, or a [message, field] pair.
function readHeaders(box) {
  const out = {};
  const seen = new Set();
  for (const row of box.querySelectorAll('.header-row')) {
    const nameField = row.querySelector('.header-name');
    const valueField = row.querySelector('.header-value');
    const name = nameField.value.trim();
    const value = valueField.value;
    if (!name && !value) continue;
    if (!name) return ['请求头名称不能为空', nameField];
    if (!HEADER_NAME.test(name)) return ['请求头名称只能包含字母、数字和 !#$%&\'*+-.^_`|~', nameField];
    if (seen.has(name.toLowerCase())) return [`请求头「${name}」重复`, nameField];
    if (/[\x00-\x08\x0a-\x1f\x7f]/.test(value)) return ['请求头的值不能包含换行等控制字符', valueField];
    seen.add(name.toLowerCase());
    out[name] = value;
  }
  return out;
}

// A server card back as its entry, or a [message, field] pair.
function collectServer(c, seen) {
  const bad = checkName(c, seen, 'MCP 服务');
  if (bad) return bad;
  const box = c.querySelector('.entry-fields');
  const s = { ...c.base };
  for (const n of box.querySelectorAll('input[name]')) {
    if (n.type === 'checkbox') s[n.name] = n.checked;
    else if (n.type === 'number') s[n.name] = n.value === '' ? 0 : Math.trunc(Number(n.value));
    else s[n.name] = n.value.trim();
  }
  s.transport_type = box.querySelector('[name="transport_type"]').value;
  // An absent list stays absent when left empty.
  const list = (name) => {
    const got = lines(box.querySelector(`[name="${name}"]`).value);
    return got.length || Array.isArray(c.base[name]) ? got : c.base[name] ?? null;
  };
  s.args = list('args');
  s.env_vars = list('env_vars');
  const env = box.querySelector('[name="env_vars"]');
  if ((s.env_vars || []).some((v) => !/^[A-Za-z_][A-Za-z0-9_]*=/.test(v))) return ['环境变量要写成 NAME=value，每行一个', env];
  if (s.transport_type === 'stdio' && !s.command) return ['stdio 类型的服务要填写命令', box.querySelector('[name="command"]')];
  if (s.transport_type !== 'stdio') {
    if (!/^https?:\/\//i.test(s.url)) return ['请填写以 http:// 或 https:// 开头的地址', box.querySelector('[name="url"]')];
    const headers = readHeaders(box.querySelector('.mcp-headers'));
    if (Array.isArray(headers)) return headers;
    // No headers: the key is left out, as a server stored without any has it.
    if (Object.keys(headers).length) s.headers = headers;
    else delete s.headers;
  }
  return s;
}

// Connects to the card's server as it stands (saved or not) and lists its tools.
async function testServer(card, button, result) {
  const form = card.closest('form');
  const got = collectServer(card, new Set());
  if (Array.isArray(got)) return showError(form, got[0], got[1]);
  showError(form, '');
  button.disabled = true;
  clear(result).append(el('span', { class: 'muted', text: '正在连接…' }));
  try {
    const tools = (await call('/api/vantrel/config/mcp/tools', { method: 'POST', body: got })) || [];
    clear(result).append(el('div', { class: 'ok', text: `连接成功，服务提供 ${tools.length} 个工具：` }),
      el('ul', { class: 'mcp-tools' }, tools.map((t) => el('li', {}, el('code', { class: 'tool-name', text: t.name }),
        t.description ? el('span', { class: 'muted', text: ' ' + t.description }) : null))));
  } catch (e) {
    clear(result).append(el('div', { class: 'error', text: failText('测试失败', e) }));
  } finally {
    button.disabled = false;
  }
}

// MCP servers: a local command (stdio) or an address (sse, http) with the
// headers its requests carry.
function mcpPanel(custom) {
  const form = cardList({
    id: 'mcp-form', title: 'MCP 服务', label: 'MCP 服务',
    note: '启用的服务的工具在保存后即可供智能体调用。',
    items: custom.mcp_servers || [],
    blank: () => ({ name: '', desc: '', enabled: true, timeout: 0, url: '', command: '', env_vars: [], args: [], transport_type: 'stdio' }),
    build: (s) => {
      const kind = el('select', { name: 'transport_type' }, TRANSPORTS.map(([v, l]) => el('option', { value: v, text: l })));
      kind.value = s.transport_type || 'stdio';
      const local = el('div', { class: 'mcp-stdio' }, input(s, ['command', '命令', 'text']),
                       textArea('args', '参数（每行一个）', (s.args || []).join('\n'), 3),
                       textArea('env_vars', '环境变量（每行一个 NAME=value）', (s.env_vars || []).join('\n'), 3));
      const rows = el('div', { class: 'header-rows' }, Object.entries(s.headers || {}).map(([n, v]) => headerRow(n, v)));
      const headers = el('fieldset', { class: 'mcp-headers' }, el('legend', { text: '请求头' }),
        el('p', { class: 'muted', text: '随每个请求发送，如 Authorization。已保存的值只显示末尾几位。' }), rows,
        el('button', { type: 'button', class: 'secondary add-header', text: '添加请求头', onclick: () => {
          const row = headerRow();
          rows.append(row);
          row.querySelector('.header-name').focus();
        } }));
      const remote = el('div', { class: 'mcp-remote' }, input(s, ['url', '地址', 'text']), headers);
      const shown = () => { local.hidden = kind.value !== 'stdio'; remote.hidden = kind.value === 'stdio'; };
      kind.addEventListener('change', shown);
      shown();
      const result = el('div', { class: 'mcp-test-result', role: 'status' });
      const test = el('button', { type: 'button', class: 'secondary mcp-test', text: '测试' });
      test.addEventListener('click', () => testServer(test.closest('.entry-card'), test, result));
      return el('div', { class: 'entry-fields' }, input(s, ['name', '名称', 'text']), input(s, ['desc', '描述', 'text']),
                el('label', { class: 'field select' }, el('span', { text: '类型' }), kind), local, remote,
                input(s, ['timeout', '超时（秒）', 'number']), input(s, ['enabled', '启用', 'bool']),
                el('div', { class: 'row' }, test), result);
    },
    collect: collectServer,
    onSave: (servers, button) => save('custom', { ...custom, mcp_servers: servers }, button),
  });
  return form;
}

// The roundtable: its members in order, each with its model.
function roundtablePanel(rt) {
  const form = cardList({
    id: 'roundtable-form', title: '圆桌讨论', label: '成员',
    items: rt.members || [],
    blank: () => ({ index: 0, name: '', desc: '', model: '' }),
    build: (m) => el('div', { class: 'entry-fields' }, input(m, ['name', '名称', 'text']),
                     input(m, ['desc', '描述', 'text']), modelSelect(m.model)),
    collect: (c, seen) => {
      const bad = checkName(c, seen, '成员');
      if (bad) return bad;
      return read(c.querySelector('.entry-fields'), c.base);
    },
    onSave: (members, button) => {
      const rounds = form.querySelector('[name="max_iterations"]');
      const max = Math.trunc(Number(rounds.value));
      if (!(max >= 1)) return showError(form, '最大轮数至少为 1', rounds);
      save('roundtable', { ...rt, max_iterations: max, members: members.map((m, i) => ({ ...m, index: i + 1 })) }, button);
    },
  });
  form.querySelector('.card-list').before(input({ max_iterations: rt.max_iterations ?? 3 }, ['max_iterations', '最大轮数', 'number']));
  return form;
}

// The OpenAI-compatible endpoint's keys: stored ones come masked and go
// back as their masks, which the server reads as "keep that key".
function openaiPanel(api) {
  const list = el('ul', { id: 'openai-keys', class: 'key-list' });
  const row = (key, stored) => {
    const li = el('li', { class: 'key-row' + (stored ? ' stored' : '') },
      stored ? el('code', { class: 'key-mask', text: key })
        : el('label', { class: 'field secret' }, el('span', { text: '新的 API Key' }),
             el('input', { type: 'password', name: 'api_key', class: 'secret new-key', autocomplete: 'new-password' })),
      el('button', { type: 'button', class: 'danger remove', text: '删除', onclick: () => li.remove() }));
    li.dataset.key = stored ? key : '';
    return li;
  };
  for (const k of api.api_keys || []) list.append(row(k, true));
  const add = el('button', { type: 'button', class: 'secondary', id: 'add-openai-key', text: '添加 Key',
    onclick: () => { const li = row('', false); list.append(li); li.querySelector('input').focus(); } });
  const button = el('button', { type: 'submit', text: '保存' });
  const form = el('form', { id: 'openai-api-form', class: 'panel settings-form' }, el('h3', { text: 'OpenAI 兼容接口' }),
                  el('p', { class: 'muted', text: '调用本机 OpenAI 兼容接口的客户端要带其中一个 Key。已保存的 Key 只显示末尾几位。' }),
                  list, el('div', { class: 'row' }, add, button));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const keys = [];
    for (const li of list.querySelectorAll('.key-row')) {
      if (li.classList.contains('stored')) { keys.push(li.dataset.key); continue; }
      const field = li.querySelector('input');
      const key = field.value.trim();
      if (!key) return showError(form, 'API Key 不能为空：请填写或删除这一行', field);
      if (/^\*+/.test(key)) return showError(form, 'API Key 不能以 * 开头', field);
      keys.push(key);
    }
    save('openai_api', { ...api, api_keys: keys }, button);
  });
  return form;
}

function render() {
  clear(root);
  root.append(el('div', { class: 'settings-head row' }, el('h2', { text: '设置' }), restartButton('restart-service')));
  if (restartDue) {
    root.append(el('div', { id: 'restart-notice', class: 'panel notice', role: 'status' },
                   el('p', { text: '服务设置已保存，重启服务后才会生效。' }), restartButton('restart-now')));
  }
  if (!config) {
    root.append(el('p', { class: 'error', text: '无法读取配置' }));
    return;
  }
  root.append(modelsPanel(config.models || []));
  // Shown after the other sections are in place, so the card stays in view.
  queueMicrotask(showWanted);
  const search = config.search || {};
  root.append(sectionForm('search-form', '联网搜索', SEARCH_FIELDS, search, (form, button) => {
    const base = { ...search };
    delete base.has_api_key;
    save('search', read(form, base), button);
  }));
  const memory = config.memory || {};
  root.append(sectionForm('memory-form', '长期记忆', MEMORY_FIELDS, memory,
                          (form, button) => save('memory', read(form, memory), button)));
  root.append(channelsForm(config.channels || {}));
  const custom = config.custom || {};
  root.append(agentsPanel(custom), mcpPanel(custom), roundtablePanel(config.roundtable || {}),
              openaiPanel(config.openai_api || {}));
  const server = config.server || {};
  const auth = server.auth || {};
  const authBox = el('fieldset', { class: 'auth' }, el('legend', { text: '登录' }),
                     AUTH_FIELDS.map((f) => input(auth, f)),
                     el('p', { class: 'muted', id: 'auth-restart-note',
                               text: '启用或停用登录（server.auth）要重启服务才会生效；用户名和密码保存后即生效，已登录的页面要重新登录。' }));
  // The desktop program writes its own address here at every start.
  const note = isDesktop ? el('p', { class: 'muted', text: `桌面版每次启动都在 ${new URL(API_BASE).host} 上运行且不启用登录。` }) : null;
  root.append(sectionForm('server-form', '服务', SERVER_FIELDS, server, (form, button) => {
    // The login box is a section of its own within this one.
    const next = read(form, server, authBox);
    next.auth = read(authBox, auth);
    save('server', next, button, () => { restartDue = restartNeeded(started, next); });
  }, [note, authBox]));
}

async function load() {
  try {
    const [cfg, list, tools, vars] = await Promise.all([
      call('/api/vantrel/config'),
      call('/api/vantrel/providers').catch(() => []),
      call('/api/vantrel/config/tools').catch(() => []),
      call('/api/vantrel/config/template-vars').catch(() => []),
    ]);
    config = cfg;
    if (!started) started = (cfg && cfg.server) || {};
    providers = Array.isArray(list) ? list : [];
    toolGroups = Array.isArray(tools) ? tools : [];
    templateVars = Array.isArray(vars) ? vars : [];
  } catch (e) {
    config = null;
  }
  render();
}

export function mountSettings(container) {
  root = el('section', { id: 'settings-view', class: 'view settings' });
  container.append(root);
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'settings') showWanted(); });
  load();
}

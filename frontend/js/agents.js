// The agent list, and which built-in agents are on with their models (the
// configuration's agents section).
import { call } from './api.js';
import { clear, el, explain, toast, toastError } from './dom.js';

let root;

const BUILTIN = [
  ['researcher', 'researcher_model', '研究员'],
  ['assistant', 'assistant_model', '助理'],
  ['analyst', 'analyst_model', '分析师'],
];

function agentRow(a) {
  const tools = Array.isArray(a.tools) && a.tools.length ? a.tools.join('、') : '';
  const aliases = Array.isArray(a.aliases) && a.aliases.length ? a.aliases.join('、') : '';
  return el('tr', { dataset: { name: a.name || '' } },
            el('td', { class: 'agent-col', text: a.name || '' }),
            el('td', { text: a.description || '' }),
            el('td', { text: a.model || '默认' }),
            el('td', { text: [aliases && '别名：' + aliases, tools && '工具：' + tools].filter(Boolean).join('；') }));
}

function modelSelect(name, value, models) {
  const sel = el('select', { name }, el('option', { value: '', text: '默认模型' }),
                 models.map((m) => el('option', { value: m.name, text: m.name })));
  if (value && !models.some((m) => m.name === value)) sel.append(el('option', { value, text: value }));
  sel.value = value || '';
  return sel;
}

function builtinForm(section, models) {
  const rows = BUILTIN.map(([flag, model, label]) => el('div', { class: 'builtin' },
    el('label', { class: 'field bool' }, el('input', { type: 'checkbox', name: flag, checked: Boolean(section[flag]) }),
       el('span', { text: '启用' + label })),
    el('label', { class: 'field' }, el('span', { text: label + '模型' }), modelSelect(model, section[model], models))));
  const coder = el('label', { class: 'field' }, el('span', { text: '程序员模型' }),
                   modelSelect('coder_model', section.coder_model, models));
  const visitor = el('label', { class: 'field' }, el('span', { text: '访客模型' }),
                     modelSelect('visitor_model', section.visitor_model, models));
  const button = el('button', { type: 'submit', text: '保存' });
  const form = el('form', { id: 'agents-form', class: 'panel settings-form' },
                  el('h3', { text: '内置智能体' }), rows, coder, visitor, el('div', { class: 'row' }, button));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    // Keys the form does not show (the visitor's login) go back as they came.
    const next = { ...section };
    for (const c of form.querySelectorAll('[name]')) next[c.name] = c.type === 'checkbox' ? c.checked : c.value;
    button.disabled = true;
    try {
      const data = await call('/api/vantrel/config', { method: 'PUT', body: { agents: next } });
      if (data && data.warning) toast('已保存，但需要注意：' + explain(data.warning), 'error');
      else toast('已保存');
      await load();
    } catch (err) {
      toastError('保存失败', err);
    } finally {
      button.disabled = false;
    }
  });
  return form;
}

async function load() {
  let agents = [];
  let cfg = null;
  try {
    [agents, cfg] = await Promise.all([call('/api/vantrel/agents'), call('/api/vantrel/config')]);
  } catch (e) {
    clear(root).append(el('h2', { text: '智能体' }), el('p', { class: 'error', text: '无法读取智能体：' + e.message }));
    return;
  }
  clear(root).append(
    el('h2', { text: '智能体' }),
    el('div', { class: 'panel' },
       el('table', { id: 'agent-table', class: 'table' },
          el('thead', {}, el('tr', {}, ['名称', '说明', '模型', '其他'].map((h) => el('th', { text: h })))),
          el('tbody', {}, (agents || []).map(agentRow)))),
    builtinForm((cfg && cfg.agents) || {}, (cfg && cfg.models) || []));
}

export function mountAgents(container) {
  root = el('section', { id: 'agents-view', class: 'view agents' });
  container.append(root);
  window.addEventListener('vantrel:agents-updated', load);
  load();
}

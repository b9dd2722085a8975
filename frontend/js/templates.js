// The data templates: the index as a table, a form to create one, and the
// detail of one (tables and fields, history, skill, bound agents) with its
// actions: edit the description and token, sync from the platform, bind and
// unbind agents, delete.
import { call } from './api.js';
import { clear, confirmButton, el, failText, toast } from './dom.js';

const base = '/api/vantrel/templates';
const path = (name, rest = '') => `${base}/${encodeURIComponent(name)}${rest}`;

function failure(box, prefix) {
  return (e) => {
    const text = failText(prefix.replace(/：$/, ''), e);
    box.querySelectorAll(':scope > .error').forEach((n) => n.remove());
    box.prepend(el('p', { class: 'error', role: 'alert', text }));
    toast(text, 'error');
  };
}

export function mountTemplates(container) {
  const listBox = el('div', { class: 'panel', id: 'template-list' }, el('p', { class: 'muted', text: '加载中…' }));
  const detail = el('div', { class: 'panel', id: 'template-detail', hidden: true });
  const name = el('input', { type: 'text', id: 'template-new-name', placeholder: '模板名称', required: true });
  const desc = el('input', { type: 'text', id: 'template-new-desc', placeholder: '描述' });
  const platform = el('select', { id: 'template-new-platform' },
                      el('option', { value: 'lark', text: '飞书多维表格' }), el('option', { value: 'notion', text: 'Notion' }));
  const token = el('input', { type: 'password', id: 'template-new-token', placeholder: 'app_token / 集成 Token（可选）' });
  const form = el('form', { id: 'template-create', class: 'row' }, name, desc, platform, token,
                  el('button', { type: 'submit', text: '创建模板' }));

  async function reload() {
    try {
      const rows = (await call(base)) || [];
      clear(listBox).append(rows.length
        ? el('table', { id: 'template-table', class: 'table' },
          el('thead', {}, el('tr', {}, ['模板', '平台', '版本', '表', '状态'].map((h) => el('th', { text: h })))),
          el('tbody', {}, rows.map((r) => el('tr', { class: 'template-row', dataset: { name: r.name } },
            el('td', {}, el('button', { type: 'button', class: 'link open', text: r.name, onclick: () => open(r.name) })),
            el('td', { text: r.platform || '' }), el('td', { text: String(r.version ?? '') }),
            el('td', { text: String(r.table_count ?? 0) }), el('td', { text: r.status || '' })))))
        : el('p', { class: 'empty', text: '还没有模板。' }));
    } catch (e) {
      clear(listBox).append(el('p', { class: 'error', role: 'alert', text: failText('读取失败', e) }));
    }
  }

  async function open(tname) {
    detail.hidden = false;
    clear(detail).append(el('p', { class: 'muted', text: '加载中…' }));
    let schema, history, agents, skills;
    try {
      [schema, history, agents, skills] = await Promise.all([
        call(path(tname)), call(path(tname, '/history')), call(path(tname, '/agents')), call(path(tname, '/skills'))]);
    } catch (e) {
      clear(detail).append(el('p', { class: 'error', role: 'alert', text: failText('读取失败', e) }));
      return;
    }
    const tables = schema.tables || [];
    const agentName = el('input', { type: 'text', id: 'template-bind-name', placeholder: '智能体名称' });
    const editDesc = el('input', { type: 'text', id: 'template-edit-desc', value: schema.description || '', placeholder: '描述' });
    const editToken = el('input', { type: 'password', id: 'template-edit-token', placeholder: '新的 app_token（留空不变）' });
    clear(detail).append(
      el('h3', { id: 'template-detail-name', text: schema.name }),
      el('p', { class: 'muted', id: 'template-detail-meta',
                text: `版本 ${schema.version ?? 0} · ${schema.target?.platform || 'lark'}` +
                      (schema.target?.app_token ? ' · ' + schema.target.app_token : '') }),
      // Nothing, not "null": append() writes what it is given as text.
      schema.description ? el('p', { id: 'template-detail-desc', text: schema.description }) : '',
      // The template goes back whole; the masked token it came with keeps the stored one.
      el('form', { id: 'template-edit', class: 'row', onsubmit: (e) => {
        e.preventDefault();
        const target = { ...(schema.target || {}) };
        if (editToken.value) target.app_token = editToken.value;
        call(path(tname), { method: 'PUT', body: { ...schema, description: editDesc.value.trim(), target } })
          .then(() => { toast('已保存'); reload(); open(tname); }, failure(detail, '保存失败：'));
      } }, editDesc, editToken, el('button', { type: 'submit', text: '保存修改' })),
      el('ul', { id: 'template-tables' }, tables.map((t) => el('li', { dataset: { table: t.name } },
        el('strong', { text: t.name }), ' ', (t.fields || []).map((f) => f.name).join('、')))),
      el('p', { id: 'template-history', text: '历史版本：' + ((history && history.versions) || []).join(', ') }),
      el('p', { id: 'template-skills', text: '技能：' + (skills || []).join(', ') }),
      el('ul', { id: 'template-agents' }, (agents || []).map((a) => el('li', { dataset: { agent: a.name } }, a.name, ' ',
        confirmButton({ class: 'unbind danger' }, '解除绑定', '确认解除', () =>
          call(path(tname, '/agents/' + encodeURIComponent(a.name)), { method: 'DELETE' })
            .then(() => open(tname), (e) => { failure(detail, '解除绑定失败：')(e); throw e; }))))),
      el('form', { id: 'template-bind', class: 'row', onsubmit: (e) => {
        e.preventDefault();
        call(path(tname, '/agents'), { method: 'POST', body: { agent_name: agentName.value.trim() } })
          .then(() => open(tname), failure(detail, '绑定失败：'));
      } }, agentName, el('button', { type: 'submit', text: '绑定智能体' })),
      el('div', { class: 'row' },
        el('button', { type: 'button', id: 'template-sync', text: '从平台同步', onclick: () =>
          call(path(tname, '/sync'), { method: 'POST' })
            .then((r) => { toast(`已同步：${r.tables} 个表`); reload(); open(tname); }, failure(detail, '同步失败：')) }),
        confirmButton({ id: 'template-delete' }, '删除模板', '确认删除', () =>
          call(path(tname), { method: 'DELETE' }).then(() => { detail.hidden = true; reload(); },
                                                     (e) => { failure(detail, '删除失败：')(e); throw e; }))));
  }

  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const body = { name: name.value.trim(), description: desc.value.trim(), version: 1,
                   target: { platform: platform.value, app_token: token.value }, tables: [] };
    call(base, { method: 'POST', body }).then(() => { form.reset(); reload(); open(body.name); },
                                              failure(listBox, '创建失败：'));
  });

  container.append(el('section', { id: 'templates-view', class: 'view' }, el('h2', { text: '数据模板' }), form, listBox, detail));
  window.addEventListener('vantrel:view', (e) => { if (e.detail === 'templates') reload(); });
}

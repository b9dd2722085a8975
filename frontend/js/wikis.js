// The wikis: the list with each wiki's page and tag counts, a form that
// creates one, and a wiki's detail with what can be done to it (edit, count
// again, push to its Lark space, bind and unbind agents, delete).
import { api } from './app.js';
import { call } from './api.js';
import { clear, confirmButton, el, failText, toast } from './dom.js';

let root;
let selected = null;

const base = (name) => '/api/vantrel/wikis/' + encodeURIComponent(name);
const tagList = (text) => text.split(/[,，\s]+/).map((t) => t.trim()).filter(Boolean);

function field(label, name, value = '', attrs = {}) {
  return el('label', { class: 'field' }, el('span', { text: label }),
            el('input', { name, value, ...attrs }));
}

function showError(box, text) {
  box.textContent = text;
  box.hidden = !text;
}

function createForm() {
  const error = el('p', { id: 'wiki-create-error', class: 'error', hidden: true });
  const button = el('button', { type: 'submit', text: '创建' });
  const form = el('form', { id: 'wiki-create', class: 'panel settings-form' },
                  el('h3', { text: '新建 Wiki' }),
                  field('名称', 'name', '', { required: true }),
                  field('说明', 'description'),
                  field('库目录（留空为工作区）', 'vault_path'),
                  field('子目录（留空为 wikis/名称）', 'sub_dir'),
                  field('标签（逗号分隔）', 'tags'),
                  el('div', { class: 'row' }, button), error);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const v = (n) => form.querySelector(`[name="${n}"]`).value;
    showError(error, '');
    button.disabled = true;
    try {
      const created = await call('/api/vantrel/wikis', {
        method: 'POST',
        body: { name: v('name').trim(), description: v('description'), vault_path: v('vault_path').trim(),
                sub_dir: v('sub_dir').trim(), tags: tagList(v('tags')) },
      });
      toast('已创建 ' + created.name);
      selected = created.name;
      window.dispatchEvent(new CustomEvent('vantrel:agents-updated'));
      await load();
    } catch (err) {
      showError(error, failText('创建失败', err));
    } finally {
      button.disabled = false;
    }
  });
  return form;
}

function wikiRow(w) {
  const open = el('button', { type: 'button', class: 'link open', text: w.name });
  open.addEventListener('click', () => { selected = w.name; load(); });
  return el('tr', { dataset: { name: w.name }, class: w.name === selected ? 'active' : '' },
            el('td', {}, open),
            el('td', { text: w.description || '' }),
            el('td', { class: 'files', text: String(w.file_count ?? 0) }),
            el('td', { class: 'tags', text: String(w.tag_count ?? 0) }),
            el('td', { text: w.last_active || '' }),
            el('td', { text: 'v' + (w.version ?? 0) }));
}

// A push answers with a result, an error in the envelope, or (while another
// push runs) a bare {error, code}.
async function pushToLark(name) {
  const body = await api(base(name) + '/sync-lark', { method: 'POST' });
  if (body && body.code === 0) return body.data;
  throw new Error((body && (body.message || body.error)) || '请求失败');
}

async function detail(name) {
  const box = el('div', { id: 'wiki-detail', class: 'panel', dataset: { name } });
  const error = el('p', { id: 'wiki-detail-error', class: 'error', hidden: true });
  let cfg, status, agents, skills;
  try {
    [cfg, status, agents, skills] = await Promise.all([
      call(base(name)), call(base(name) + '/lark-sync-status'),
      call(base(name) + '/agents'), call(base(name) + '/skills')]);
  } catch (err) {
    box.append(el('h3', { text: name }), el('p', { class: 'error', text: '无法读取 Wiki：' + err.message }));
    return box;
  }
  const act = async (what, fn) => {
    showError(error, '');
    try {
      await fn();
    } catch (err) {
      showError(error, failText(what + '失败', err));
      throw err;
    }
  };
  const button = (id, text, fn) => {
    const b = el('button', { type: 'button', id, text });
    b.addEventListener('click', async () => {
      b.disabled = true;
      try { await act(text, fn); } catch (_) { /* shown above */ } finally { b.disabled = false; }
    });
    return b;
  };

  const edit = el('form', { id: 'wiki-edit', class: 'settings-form' },
                  field('说明', 'description', cfg.description || ''),
                  field('标签（逗号分隔）', 'tags', (cfg.tags || []).join(', ')),
                  field('飞书知识空间 ID', 'lark_space_id', cfg.lark_space_id || ''),
                  el('div', { class: 'row' }, el('button', { type: 'submit', text: '保存' })));
  edit.addEventListener('submit', async (e) => {
    e.preventDefault();
    const v = (n) => edit.querySelector(`[name="${n}"]`).value;
    try {
      // The sync state is left out: the backend keeps what it holds.
      await act('保存', () => call(base(name), {
        method: 'PUT',
        body: { description: v('description'), tags: tagList(v('tags')), lark_space_id: v('lark_space_id').trim() },
      }));
      toast('已保存');
      await load();
    } catch (_) { /* shown above */ }
  });

  const result = el('pre', { id: 'wiki-push-result', class: 'muted', hidden: true });
  const bindName = el('input', { name: 'agent_name', placeholder: '智能体名称' });
  const bind = el('form', { id: 'wiki-bind', class: 'row' }, bindName, el('button', { type: 'submit', text: '绑定' }));
  bind.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      await act('绑定', () => call(base(name) + '/agents', { method: 'POST', body: { agent_name: bindName.value.trim() } }));
      toast('已绑定 ' + bindName.value.trim());
    } catch (_) { /* shown above */ }
  });
  const unbind = (agent) => button('', '解绑', async () => {
    await call(base(name) + '/agents/' + encodeURIComponent(agent), { method: 'DELETE' });
    toast('已解绑 ' + agent);
  });

  box.append(
    el('h3', { text: name }),
    el('p', { id: 'wiki-root', class: 'muted', text: [cfg.vault_path, cfg.sub_dir].filter(Boolean).join('/') }),
    el('p', { id: 'wiki-lark-status', text:
      `飞书空间：${status.lark_space_id || '未绑定'} · 已同步 ${status.synced_count} 页` +
      (status.last_sync_time ? ' · 上次同步 ' + status.last_sync_time : '') +
      (status.sync_in_progress ? ' · 同步中' : '') }),
    edit,
    el('div', { class: 'row' },
       button('wiki-recount', '重新统计', async () => {
         await call(base(name) + '/sync', { method: 'POST' });
         toast('已重新统计');
         await load();
       }),
       button('wiki-push', '同步到飞书', async () => {
         const r = await pushToLark(name);
         result.hidden = false;
         result.textContent = `共 ${r.total} 页：完成 ${r.completed}，跳过 ${r.skipped}，失败 ${r.failed}` +
           (r.errors && r.errors.length ? '\n' + r.errors.join('\n') : '');
         await load(result.textContent);
       }),
       confirmButton({ id: 'wiki-delete' }, '删除', '确认删除', async () => {
         await act('删除', () => call(base(name), { method: 'DELETE' }));
         toast('已删除 ' + name);
         selected = null;
         window.dispatchEvent(new CustomEvent('vantrel:agents-updated'));
         await load();
       })),
    result,
    el('h3', { text: '技能' }),
    el('ul', { id: 'wiki-skills' }, (skills || []).map((s) => el('li', { text: s }))),
    el('h3', { text: '智能体' }),
    el('ul', { id: 'wiki-agents' }, (agents || []).map((a) => el('li', { dataset: { name: a.name } },
       el('span', { text: a.name + '（' + (a.tools || []).join('、') + '）' }), unbind(a.name)))),
    bind,
    error);
  return box;
}

async function load(pushed) {
  let wikis;
  try {
    wikis = await call('/api/vantrel/wikis');
  } catch (err) {
    clear(root).append(el('h2', { text: 'Wiki' }), el('p', { class: 'error', text: '无法读取 Wiki：' + err.message }));
    return;
  }
  if (selected && !wikis.some((w) => w.name === selected)) selected = null;
  const table = el('div', { class: 'panel' },
    wikis.length
      ? el('table', { id: 'wiki-table', class: 'table' },
           el('thead', {}, el('tr', {}, ['名称', '说明', '页面', '标签', '最近活动', '版本'].map((h) => el('th', { text: h })))),
           el('tbody', {}, wikis.map(wikiRow)))
      : el('p', { id: 'wiki-empty', class: 'muted', text: '还没有 Wiki' }));
  const parts = [el('h2', { text: 'Wiki' }), table];
  if (selected) {
    const d = await detail(selected);
    if (pushed) {
      const r = d.querySelector('#wiki-push-result');
      if (r) { r.hidden = false; r.textContent = pushed; }
    }
    parts.push(d);
  }
  parts.push(createForm());
  clear(root).append(...parts);
}

export function mountWikis(container) {
  root = el('section', { id: 'wikis-view', class: 'view wikis' });
  container.append(root);
  load();
}

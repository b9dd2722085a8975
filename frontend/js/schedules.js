// The scheduled tasks: their list with the cancel action, and the form that
// adds one (a cron expression, or one time). Shown by the schedules view and
// by the chat's drawer alike.
import { call } from './api.js';
import { clear, el, failText, toast, toastError } from './dom.js';
import { renderMarkdown } from './markdown.js';

const STATUS = { pending: '等待中', running: '运行中', completed: '已完成', failed: '失败', cancelled: '已取消' };

export function when(text) {
  const d = new Date(text);
  return !text || Number.isNaN(d.getTime()) || d.getFullYear() < 2000 ? '' : d.toLocaleString('zh-CN', { hour12: false });
}

function table(id, heads, rows) {
  return el('table', { id, class: 'table schedule-table' }, el('thead', {}, el('tr', {}, heads.map((h) => el('th', { text: h })))),
            el('tbody', {}, rows));
}

// A task's last result under the table, with its runs: a run's own file
// replaces the result shown. Only the task asked for last is drawn.
async function showResult(detail, t) {
  const base = '/api/vantrel/schedules/' + encodeURIComponent(t.id);
  detail.hidden = false;
  detail.dataset.task = t.id;
  const asked = (detail.asked = (detail.asked || 0) + 1);
  clear(detail).append(el('p', { class: 'muted', text: '加载中…' }));
  let result, history;
  try {
    [result, history] = await Promise.all([call(base + '/result'), call(base + '/history')]);
  } catch (e) {
    if (asked === detail.asked) clear(detail).append(el('p', { class: 'error', text: failText('读取失败', e) }));
    return;
  }
  if (asked !== detail.asked) return;
  const text = el('div', { class: 'schedule-result-text' });
  renderMarkdown(text, (result && result.result) || '');
  const runs = (history && history.history) || [];
  const list = el('ul', { class: 'schedule-history' }, runs.map((h) => el('li', { dataset: { file: h.filename } },
    el('button', { type: 'button', class: 'link', text: h.time || h.filename, onclick: async () => {
      try {
        const f = await call(base + '/history/' + encodeURIComponent(h.filename));
        renderMarkdown(text, (f && f.content) || '');
        text.dataset.file = h.filename;
      } catch (e) {
        toastError('读取失败', e);
      }
    } }))));
  clear(detail).append(el('h4', { text: '运行结果：' + t.task }), text,
                       runs.length ? el('h4', { text: `历次运行（${runs.length}）` }) : null, runs.length ? list : null);
}

// Draws the tasks into the empty `box` as the table `id`, their results
// opening in `detail`; a cancel reloads through `reload`. Returns the tasks.
async function drawSchedules(box, reload, id, detail) {
  const data = await call('/api/vantrel/schedules');
  const tasks = (data && data.tasks) || [];
  box.append(tasks.length ? table(id, ['任务', '周期', '下次运行', '上次运行', '状态', ''],
    tasks.map((t) => el('tr', { class: 'schedule-row', dataset: { id: t.id } },
      el('td', { text: t.task }), el('td', { text: t.one_time ? '一次' : (t.cron_expr || '') }),
      el('td', { text: when(t.next_run_at) }), el('td', { text: when(t.last_run_at) }),
      el('td', { text: STATUS[t.status] || t.status || '' }),
      el('td', {}, t.result_path ? el('button', { type: 'button', class: 'secondary result', text: '结果',
        onclick: () => showResult(detail, t) }) : null, t.status === 'pending' || t.status === 'running'
        ? el('button', { type: 'button', class: 'danger', text: '取消', onclick: async () => {
          try { await call(`/api/vantrel/schedules/${encodeURIComponent(t.id)}/cancel`, { method: 'POST' }); } catch (e) {
            toastError('取消失败', e);
          }
          reload();
        } }) : null))))
    : el('p', { class: 'empty', text: '还没有定时任务。在这里添加，或在聊天中让智能体安排。' }));
  return tasks;
}

// The form adding a task; `added` runs after the backend took it.
export function scheduleForm(added) {
  const task = el('input', { type: 'text', name: 'task', placeholder: '要做的事，如：每天早上汇总邮件', required: true });
  const kind = el('select', { name: 'kind', title: '周期' },
                  el('option', { value: 'cron', text: '按周期（cron）' }), el('option', { value: 'once', text: '只运行一次' }));
  const cron = el('input', { type: 'text', name: 'cron_expr', placeholder: '分 时 日 月 周，如 0 9 * * *' });
  const at = el('input', { type: 'datetime-local', name: 'execute_at', hidden: true });
  const error = el('p', { class: 'error schedule-error', hidden: true });
  const showKind = () => {
    cron.hidden = kind.value !== 'cron';
    at.hidden = kind.value !== 'once';
  };
  kind.addEventListener('change', showKind);
  const form = el('form', { class: 'schedule-form' },
                  el('div', { class: 'row' }, task, kind, cron, at, el('button', { type: 'submit', text: '添加' })), error);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.hidden = true;
    const body = { task: task.value.trim() };
    if (kind.value === 'cron') body.cron_expr = cron.value.trim();
    // The picked local time, sent with its offset.
    else if (at.value) body.execute_at = new Date(at.value).toISOString();
    try {
      await call('/api/vantrel/schedules', { method: 'POST', body });
    } catch (err) {
      error.textContent = failText('添加失败', err);
      error.hidden = false;
      return;
    }
    task.value = '';
    cron.value = '';
    at.value = '';
    toast('已添加定时任务');
    added();
  });
  return form;
}

// The form above the list, in one panel; returns it and its reload. Of
// draws that overlap (the view shown while its first load still runs), only
// the last one started is drawn; a task's result stays open across draws
// while the task is listed.
export function schedulePanel(tableID) {
  const list = el('div', { class: 'schedule-list' }, el('p', { class: 'muted', text: '加载中…' }));
  const detail = el('div', { class: 'schedule-detail', hidden: true });
  let started = 0;
  const reload = async () => {
    const mine = ++started;
    const drawn = el('div');
    let tasks = [];
    try {
      tasks = await drawSchedules(drawn, reload, tableID, detail);
    } catch (e) {
      drawn.append(el('p', { class: 'error', text: '读取失败：' + e.message }));
    }
    if (mine !== started) return;
    if (!tasks.some((t) => t.id === detail.dataset.task)) {
      detail.hidden = true;
      delete detail.dataset.task;
    }
    clear(list).append(...drawn.childNodes, detail);
  };
  return { node: el('div', { class: 'schedule-panel' }, scheduleForm(reload), list), reload };
}

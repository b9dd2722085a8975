// The chat page's composer and columns in headless chromium against the
// harness backend: @ and # mentions, the column of questions.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT, launchBrowser, stopHarness } from './common.mjs';
import { backendFetch, openFrontend, startHost, waitFrame } from './page.mjs';

const OUT = process.env.VANTREL_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-chat-'));
const API_KEY = 'sk-frontend-test-key';  // the one key the harness's model takes

let harness;
let base;
let appDir;
let browser;

async function api(route, options = {}) {
  const res = await backendFetch(base + route, {
    method: options.method || 'GET',
    headers: { 'Content-Type': 'application/json' },
    body: options.body ? JSON.stringify(options.body) : undefined,
  });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  return body.data;
}

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const h = await startHost();
  ({ child: harness, base, app: appDir } = h);
  // The model the harness answers as, with its key.
  const cfg = await api('/api/vantrel/config');
  const models = cfg.models.map((m) => (m.name === 'default'
    ? { ...m, provider: 'openai', base_url: h.model, model: 'gpt-test', api_key: API_KEY } : m));
  await api('/api/vantrel/config', { method: 'PUT', body: { models } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopHarness(harness);
});

// The reply texts of the log once the turn ended.
async function answered(page, count) {
  await page.waitForFunction((n) => [...document.querySelectorAll('#log .line')].filter((l) => l.textContent === '处理完成').length >= n,
                             { timeout: WAIT }, count);
  return page.$$eval('#log .msg.agent .text', (ns) => ns.map((n) => n.textContent.trim()));
}

const listed = (page) => page.$$eval('#mention-list:not([hidden]) .mention-item', (ns) => ns.map((n) => [
  n.querySelector('.mention-name').textContent, n.querySelector('.mention-note')?.textContent || '',
  n.classList.contains('active')]));

test('mentions: @ lists the agents, # the workspace files; the picks go with the message', async () => {
  fs.mkdirSync(path.join(appDir, 'workspace', 'notes'), { recursive: true });
  fs.writeFileSync(path.join(appDir, 'workspace', 'notes', 'plan-2026.md'), '# 计划\n');
  fs.writeFileSync(path.join(appDir, 'workspace', 'planets.txt'), 'x');
  fs.writeFileSync(path.join(appDir, 'workspace', 'plan b.md'), 'x');
  const agents = await api('/api/vantrel/agents');
  assert.ok(agents.length >= 2, JSON.stringify(agents));
  const { page, frames, errors } = await openFrontend(browser, base);
  await page.waitForFunction((n) => document.querySelector('#agent').options.length === n + 1, { timeout: WAIT }, agents.length);

  // Where a mention is being typed: after white space or at the start, up
  // to the caret.
  const cases = [
    ['@', 1, { sign: '@', query: '', start: 0 }],
    ['看 @co', 5, { sign: '@', query: 'co', start: 2 }],
    ['看\n#src/a', 8, { sign: '#', query: 'src/a', start: 2 }],
    ['a@b', 3, null],  // an address, not a mention
    ['@coder ', 7, null],  // finished by a blank
    ['@coder x', 4, { sign: '@', query: 'cod', start: 0 }],
  ];
  // Which agent a message's text mentions: the first known one.
  const named = [
    ['问 @nobody 和 @b', ['a', 'b'], 'b'],
    ['邮件 x@a', ['a'], ''],
    ['@a', [], ''],
    ['@b\n@a', ['a', 'b'], 'b'],
  ];
  const got = await page.evaluate(async (cs, ns) => {
    const { mentionedAgent, typedMention } = await import('/js/mentions.js');
    return [cs.map(([text, caret]) => typedMention(text, caret)), ns.map(([text, names]) => mentionedAgent(text, names))];
  }, cases, named);
  assert.deepEqual(got, [cases.map((c) => c[2]), named.map((c) => c[2])]);

  // "@" lists every agent with its description; typing filters by either.
  await page.focus('#message');
  await page.keyboard.type('请看 @');
  await page.waitForSelector('#mention-list:not([hidden])', { timeout: WAIT });
  assert.deepEqual(await listed(page), agents.map((a, i) => [a.name, a.description || '', i === 0]));
  const target = agents[agents.length - 1];
  const q = target.name.slice(0, 2);
  const match = agents.filter((a) => (a.name + '\n' + (a.description || '')).toLowerCase().includes(q.toLowerCase()));
  await page.keyboard.type(q);
  await page.waitForFunction((n) => document.querySelectorAll('#mention-list .mention-item').length === n, { timeout: WAIT }, match.length);
  // The arrows move round the list; Enter picks and does not send.
  await page.keyboard.press('ArrowUp');
  assert.deepEqual((await listed(page)).map((r) => r[2]), match.map((_, i) => i === match.length - 1));
  for (let i = 0; i <= match.indexOf(target); i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#message', (n) => n.value), `请看 @${target.name} `);
  assert.equal(await page.$eval('#mention-list', (n) => n.hidden), true);
  assert.equal(frames.sent.filter((f) => f && f.type === 'chat').length, 0);

  // Esc closes the list and leaves the text as typed.
  await page.keyboard.type('@');
  await page.waitForSelector('#mention-list:not([hidden])', { timeout: WAIT });
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#mention-list', (n) => n.hidden), true);
  assert.equal(await page.$eval('#message', (n) => n.value), `请看 @${target.name} @`);
  await page.keyboard.press('Backspace');

  // "#" searches the workspace: files only, none whose path has a blank;
  // Tab picks.
  await page.keyboard.type('#plan');
  await page.waitForFunction(() => document.querySelectorAll('#mention-list .mention-item').length > 0, { timeout: WAIT });
  const files = (await listed(page)).map((r) => r[0]).sort();
  assert.deepEqual(files, ['notes/plan-2026.md', 'planets.txt']);
  for (let i = 0; i < (await listed(page)).findIndex((r) => r[0] === 'notes/plan-2026.md'); i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Tab');
  await page.keyboard.type('总结一下');
  const text = `请看 @${target.name} #notes/plan-2026.md 总结一下`;
  assert.equal(await page.$eval('#message', (n) => n.value), text);

  // The mentioned agent takes the turn, the picker left as it was; the
  // model reads the file's workspace path in the message.
  await page.keyboard.press('Enter');
  const sent = await waitFrame(frames, 'sent', (f) => f.type === 'chat', 'the chat frame');
  assert.equal(sent.agent_name, target.name);
  assert.equal(sent.message, text);
  assert.equal(await page.$eval('#agent', (n) => n.value), '');
  assert.deepEqual(await answered(page, 1), ['收到：' + text]);
  assert.ok(frames.received.some((f) => f && f.agent_name === target.name), 'no event of the mentioned agent');
  assert.deepEqual(errors, []);
  await page.screenshot({ path: path.join(OUT, 'chat-mentions.png') });
  await page.close();
});

test('the question column: a line per question, click to jump, the one in view marked, kept over a reload', async () => {
  // A low window: each question is taller than the log shows at once.
  const { page, errors } = await openFrontend(browser, base, { height: 520 });
  await page.waitForSelector('#message', { timeout: WAIT });
  await page.click('#new-chat');
  assert.equal(await page.$eval('#question-nav', (n) => n.hidden), true);
  const asked = ['问题一', '问题二', '问题三'];
  for (const [i, q] of asked.entries()) {
    await page.$eval('#message', (n, t) => { n.value = t; }, q + '\n' + Array.from({ length: 14 }, (_, k) => `第${k + 1}行`).join('\n'));
    await page.focus('#message');
    await page.keyboard.press('Enter');
    await answered(page, i + 1);
  }
  const column = () => page.$$eval('#question-list .question', (ns) => ns.map((n) => [n.textContent.split(' ')[0], n.classList.contains('current')]));
  // At the log's end, the last question is the current one.
  assert.deepEqual(await column(), asked.map((q, i) => [q, i === 2]));

  await page.click('#question-list .question:nth-child(1)');
  assert.deepEqual(await column(), asked.map((q, i) => [q, i === 0]));
  const place = await page.evaluate(() => {
    const log = document.getElementById('log').getBoundingClientRect();
    const first = document.querySelector('#log .msg.user').getBoundingClientRect();
    return { top: first.top - log.top, height: log.height, bar: document.querySelector('.chat-bar').getBoundingClientRect().top };
  });
  assert.ok(place.top >= -1 && place.top < place.height / 3, JSON.stringify(place));
  // Only the log moved: the view around it stays in place.
  assert.equal(place.bar, 0);

  // Scrolled by the user, the mark follows what the log shows.
  const log = await page.$('#log');
  const box = await log.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel({ deltaY: 100000 });
  await page.waitForFunction(() => document.querySelector('#question-list .question:nth-child(3)').classList.contains('current'),
                             { timeout: WAIT });
  await page.screenshot({ path: path.join(OUT, 'chat-questions.png') });

  // The session's history draws the same column.
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#question-list .question')]
    .map((n) => n.textContent.split(' ')[0])) === JSON.stringify(want), { timeout: WAIT }, asked);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the drop-downs: by keyboard and mouse, the select keeping the value and its change events', async () => {
  const agents = await api('/api/vantrel/agents');
  const { page, errors } = await openFrontend(browser, base);
  await page.waitForFunction((n) => document.querySelector('#agent').options.length === n + 1, { timeout: WAIT }, agents.length);
  await page.evaluate(() => {
    window.__changes = [];
    for (const id of ['mode', 'agent']) document.getElementById(id).addEventListener('change', (e) => window.__changes.push([id, e.target.value]));
    localStorage.removeItem('vantrel.mode');
  });
  const state = (id) => page.evaluate((i) => {
    const box = document.querySelector(`.dropdown[data-for="${i}"]`);
    return { value: document.getElementById(i).value, label: box.querySelector('.dropdown-button').textContent,
             open: !box.querySelector('.dropdown-list').hidden,
             active: [...box.querySelectorAll('.dropdown-option')].findIndex((o) => o.classList.contains('active')),
             changes: window.__changes.filter((c) => c[0] === i).map((c) => c[1]) };
  }, id);
  const modeButton = '.dropdown[data-for="mode"] .dropdown-button';
  await page.evaluate(() => { document.getElementById('mode').value = 'team'; });
  assert.equal(await page.$eval('#mode', (n) => getComputedStyle(n).display), 'none');

  // The arrows open and move, stopping at the ends; Enter picks; Esc
  // closes without a change.
  await page.focus(modeButton);
  const keys = [
    ['ArrowDown', { value: 'team', open: true, active: 1, changes: [] }],
    ['ArrowDown', { value: 'team', open: true, active: 2, changes: [] }],
    ['Enter', { value: 'custom', open: false, changes: ['custom'] }],
    ['ArrowUp', { value: 'custom', open: true, active: 1, changes: ['custom'] }],
    ['Escape', { value: 'custom', open: false, changes: ['custom'] }],
    ['ArrowDown', { value: 'custom', open: true, active: 3, changes: ['custom'] }],
    ['ArrowDown', { value: 'custom', open: true, active: 3, changes: ['custom'] }],
    [' ', { value: 'roundtable', open: false, changes: ['custom', 'roundtable'] }],
  ];
  for (const [key, want] of keys) {
    await page.keyboard.press(key);
    const got = await state('mode');
    const seen = { value: got.value, open: got.open, changes: got.changes };
    if ('active' in want) seen.active = got.active;
    assert.deepEqual(seen, want, 'after ' + JSON.stringify(key));
  }
  assert.equal((await state('mode')).label, '圆桌模式');
  // The chat's own listener on the select still stores the pick.
  assert.equal(await page.evaluate(() => localStorage.getItem('vantrel.mode')), 'roundtable');
  // A value set by code shows on the button.
  await page.evaluate(() => { document.getElementById('mode').value = 'deep'; });
  assert.equal((await state('mode')).label, '深度模式');

  // A typed letter jumps to the next option starting with it; the mouse
  // picks too.
  const target = agents[0].name;
  await page.focus('.dropdown[data-for="agent"] .dropdown-button');
  await page.keyboard.type(target[0]);
  assert.equal((await state('agent')).value, agents.find((a) => a.name.toLowerCase().startsWith(target[0].toLowerCase())).name);
  await page.click('.dropdown[data-for="agent"] .dropdown-button');
  await page.click('.dropdown[data-for="agent"] .dropdown-option[data-value=""]');
  const after = await state('agent');
  assert.deepEqual([after.value, after.label, after.open, after.changes.length, after.changes.at(-1)],
                   ['', '按模式选择智能体', false, 2, '']);

  // The settings' selects (the provider among them) are themed alike.
  await page.click('#nav [data-view="settings"]');
  await page.waitForSelector('select[name="provider"]', { timeout: WAIT });
  assert.deepEqual(await page.$$eval('select', (ss) => ss.filter((s) => !s.classList.contains('dropdown-native') ||
                                                                  s.nextElementSibling?.className !== 'dropdown').length), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the schedule drawer: added from the chat by cron or once, refusals shown, the schedules view listing the same', async () => {
  const { page, errors } = await openFrontend(browser, base);
  await page.waitForSelector('#open-schedules', { timeout: WAIT });
  assert.equal(await page.$eval('#schedule-drawer', (n) => n.hidden), true);
  await page.click('#open-schedules');
  await page.waitForSelector('#schedule-drawer:not([hidden]) .schedule-list :is(.empty, table)', { timeout: WAIT });
  const drawer = '#schedule-drawer';
  const rows = () => page.$$eval(`${drawer} .schedule-row`, (rs) => rs.map((r) => [...r.children].slice(0, 2).map((c) => c.textContent)));
  const before = (await rows()).length;

  // A bad cron expression is refused, the backend's reason beside the form.
  await page.type(`${drawer} [name="task"]`, '每周一整理周报');
  await page.type(`${drawer} [name="cron_expr"]`, '99 * * * *');
  await page.click(`${drawer} .schedule-form button[type="submit"]`);
  await page.waitForSelector(`${drawer} .schedule-error:not([hidden])`, { timeout: WAIT });
  assert.match(await page.$eval(`${drawer} .schedule-error`, (n) => n.textContent), /^添加失败：.*cron/);
  await page.$eval(`${drawer} [name="cron_expr"]`, (n) => { n.value = ''; });
  await page.type(`${drawer} [name="cron_expr"]`, '0 9 * * 1');
  await page.click(`${drawer} .schedule-form button[type="submit"]`);
  await page.waitForFunction((n) => document.querySelectorAll('#schedule-drawer .schedule-row').length === n, { timeout: WAIT }, before + 1);
  assert.equal(await page.$eval(`${drawer} .schedule-error`, (n) => n.hidden), true);
  assert.equal(await page.$eval(`${drawer} [name="task"]`, (n) => n.value), '');

  // Once, at a local time: the backend gets the same instant.
  await page.type(`${drawer} [name="task"]`, '提醒我续费域名');
  await page.select(`${drawer} [name="kind"]`, 'once');
  assert.deepEqual(await page.$eval(drawer, (d) => [d.querySelector('[name="cron_expr"]').hidden, d.querySelector('[name="execute_at"]').hidden]),
                   [true, false]);
  await page.$eval(`${drawer} [name="execute_at"]`, (n) => { n.value = '2031-03-04T05:06'; });
  const instant = await page.evaluate(() => new Date('2031-03-04T05:06').getTime());
  await page.click(`${drawer} .schedule-form button[type="submit"]`);
  await page.waitForFunction((n) => document.querySelectorAll('#schedule-drawer .schedule-row').length === n, { timeout: WAIT }, before + 2);
  const tasks = (await api('/api/vantrel/schedules')).tasks;
  const weekly = tasks.find((t) => t.task === '每周一整理周报');
  const once = tasks.find((t) => t.task === '提醒我续费域名');
  assert.deepEqual([weekly.cron_expr, weekly.one_time, once.one_time, Date.parse(once.next_run_at)], ['0 9 * * 1', false, true, instant]);
  const shown = await rows();
  for (const row of [['每周一整理周报', '0 9 * * 1'], ['提醒我续费域名', '一次']]) assert.ok(shown.some((r) => r.join() === row.join()), JSON.stringify(shown));

  // Esc closes the drawer; the schedules view shows the same tasks.
  await page.focus(`${drawer} [name="task"]`);
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval(drawer, (n) => n.hidden), true);
  await page.click('#nav [data-view="schedules"]');
  await page.waitForFunction((n) => document.querySelectorAll('#schedule-table .schedule-row').length === n, { timeout: WAIT }, before + 2);
  assert.deepEqual(await page.$$eval('#schedule-table .schedule-row', (rs) => rs.map((r) => [...r.children].slice(0, 2).map((c) => c.textContent))),
                   shown);
  assert.deepEqual(errors.filter((e) => !/400 .*\/api\/vantrel\/schedules/.test(e)), []);
  await page.screenshot({ path: path.join(OUT, 'chat-schedules.png') });
  await page.close();
});

// The chat page's composer and columns in headless chromium against the
// harness backend: @ and # mentions, the column of questions.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT, launchBrowser, startHarness, stopHarness } from './common.mjs';
import { openFrontend, waitFrame } from './page.mjs';

const OUT = process.env.VANTREL_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-chat-'));
const API_KEY = 'sk-frontend-test-key';  // the one key the harness's model takes

let harness;
let base;
let appDir;
let browser;

async function api(route, options = {}) {
  const res = await fetch(base + route, {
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
  const h = await startHarness();
  harness = h.child;
  base = `http://127.0.0.1:${h.port}`;
  appDir = h.app;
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
  const got = await page.evaluate(async (cs) => {
    const { typedMention } = await import('/js/mentions.js');
    return cs.map(([text, caret]) => typedMention(text, caret));
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));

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
  await page.waitForFunction((n) => document.querySelectorAll('#question-list .question').length === n, { timeout: WAIT }, asked.length);
  assert.deepEqual((await column()).map((r) => r[0]), asked);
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

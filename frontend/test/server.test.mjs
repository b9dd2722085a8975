// The server mode's own pages (web/) in headless chromium: login, chat with
// Markdown and an approval, the session list, a share page, logout. The
// backend is the harness in server mode, its pages the embedded ones.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { WAIT, drawn, launchBrowser, newPage, startHarness, stopHarness } from './common.mjs';

const OUT = process.env.VANTREL_TEST_OUT || fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-server-'));
const USER = 'admin';
const PASSWORD = 'pw-frontend-test';

let harness;
let base;
let browser;

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const h = await startHarness(['--server']);
  harness = h.child;
  base = `http://127.0.0.1:${h.port}`;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await stopHarness(harness);
});

function watch(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text() + ' ' + (m.location()?.url || '')); });
  return errors;
}

async function shots(page, name) {
  for (const width of [1280, 760]) {
    await page.setViewport({ width, height: 800 });
    await page.screenshot({ path: path.join(OUT, `server-${name}-${width}.png`) });
  }
  await page.setViewport({ width: 1280, height: 800 });
}

test('server pages: login, chat, approval, share page, logout', async () => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 800 });
  const errors = watch(page);
  const statics = [];
  page.on('response', (r) => { if (new URL(r.url()).pathname.startsWith('/static/')) statics.push([new URL(r.url()).pathname, r.status()]); });

  // Signed out, any page is the login page, its logo and icon loaded.
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForSelector('#login-form', { timeout: WAIT });
  await page.waitForFunction(() => document.querySelector('#login-form img').naturalWidth > 0, { timeout: WAIT });
  const icon = await page.$eval('link[rel="icon"]', (l) => l.href);
  assert.equal((await fetch(icon)).status, 200);
  await shots(page, 'login');

  await page.type('#username', USER);
  await page.type('#password', PASSWORD);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
  await page.waitForSelector('#composer #message', { timeout: WAIT });

  // The layout: the message box takes most of the composer, the header
  // sits above the log.
  const layout = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    return { message: box('#message').width, composer: box('#composer').width,
             headBottom: box('.chat-head').bottom, logTop: box('#log').top };
  });
  assert.ok(layout.message >= 0.6 * layout.composer, JSON.stringify(layout));
  assert.ok(layout.headBottom <= layout.logTop, JSON.stringify(layout));

  await page.type('#message', '请给我一个表格');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('#log .entry.done')].length === 1, { timeout: WAIT });
  await drawn(page);
  const md = await page.$eval('#log .entry.agent', (n) => ({
    h1: n.querySelector('h1')?.textContent,
    rows: n.querySelectorAll('table tr').length,
    keywords: [...n.querySelectorAll('pre code .hljs-keyword')].map((k) => k.textContent),
  }));
  assert.deepEqual(md, { h1: '结果概览', rows: 3, keywords: ['def', 'return'] });
  await page.waitForSelector('#sessions li.current', { timeout: WAIT });
  assert.equal(await page.$eval('#sessions li.current', (n) => n.textContent), '请给我一个表格');
  await shots(page, 'chat');

  // An approval, declined: the decline button is the quiet one.
  await page.type('#agent', 'coder');
  await page.type('#message', '请执行写入');
  await page.click('#send');
  await page.waitForSelector('#log .entry.stop button', { timeout: WAIT });
  const buttons = await page.$$eval('#log .entry.stop button', (bs) => bs.map((b) => [b.textContent, b.className]));
  assert.deepEqual(buttons[0], ['拒绝', 'secondary']);
  assert.ok(buttons.slice(1).every(([, cls]) => cls === ''), JSON.stringify(buttons));
  await shots(page, 'approval');
  // The card's text shows what renders as nothing or hides text as \u{XXXX}.
  const revealed = await page.evaluate(async () => (await import('/static/js/app.js')).revealHidden(
    'a\u00a0b\u200bc\u202ed\u3164e\u2800f\u{E0041}g\u00adh i\nj'));
  assert.equal(revealed, 'a\\u{00A0}b\\u{200B}c\\u{202E}d\\u{3164}e\\u{2800}f\\u{E0041}g\\u{00AD}h i\nj');
  await page.click('#log .entry.stop button.secondary');
  await page.waitForFunction(() => document.querySelectorAll('#log .entry.done').length === 2, { timeout: WAIT });
  await drawn(page);
  assert.match(await page.$eval('#log', (n) => n.textContent), /拒绝|rejected|denied/i);

  // A failed turn of one agent: one error line that says what to check,
  // and no line of success.
  const saves = () => page.evaluate(() => window.__handledFrames.filter((f) => f.type === 'artifacts_updated').length);
  const savedBefore = await saves();
  await page.type('#message', '制造一次故障');
  await page.click('#send');
  await page.waitForSelector('#log .entry.error', { timeout: WAIT });
  // All of the turn is shown once the page has handled its last frame
  // (the saved session's notice).
  await page.waitForFunction((n) => window.__handledFrames.filter((f) => f.type === 'artifacts_updated').length > n,
                             { timeout: WAIT }, savedBefore);
  const failure = await page.$$eval('#log .entry.error', (ns) => ns.map((n) => n.textContent));
  assert.equal(failure.length, 1, JSON.stringify(failure));
  assert.match(failure[0], /401|api key revoked/);
  assert.match(failure[0], /本轮对话失败/);
  assert.equal(await page.$$eval('#log .entry.done', (ns) => ns.length), 2);

  // A model stream cut mid-answer and asked for again: the answer alone.
  const entries = await page.$$eval('#log .entry.agent', (ns) => ns.length);
  await page.type('#message', '回答时中断一次');
  await page.click('#send');
  await page.waitForFunction(() => document.querySelectorAll('#log .entry.done').length === 3, { timeout: WAIT });
  await drawn(page);
  const agentTexts = await page.$$eval('#log .entry.agent', (ns) => ns.map((n) => n.textContent.trim()));
  assert.deepEqual(agentTexts.slice(entries), ['完整的回答']);
  assert.ok(await page.evaluate(() => window.__handledFrames.some((f) => f.type === 'action' && f.action_type === 'retry')));

  // A Markdown file shared with a link, opened in a second page.
  const token = await page.evaluate(() => localStorage.getItem('ql_token'));
  const auth = { Authorization: 'Bearer ' + token };
  const form = new FormData();
  form.append('path', '');
  form.append('file', new Blob(['# 分享的笔记\n\n| 甲 | 乙 |\n|---|---|\n| 1 | 2 |\n']), 'shared.md');
  const up = await (await fetch(base + '/api/vantrel/files/upload', { method: 'POST', body: form, headers: auth })).json();
  assert.equal(up.code, 0, JSON.stringify(up));
  const link = await (await fetch(base + '/api/vantrel/preview', { method: 'POST',
    headers: { ...auth, 'Content-Type': 'application/json' }, body: JSON.stringify({ file_path: 'shared.md' }) })).json();
  assert.equal(link.code, 0, JSON.stringify(link));
  const share = await newPage(browser);
  const shareErrors = watch(share);
  await share.setViewport({ width: 1280, height: 800 });
  await share.goto(base + '/p/' + link.data.id, { waitUntil: 'load' });
  await share.waitForSelector('#preview-content h1', { timeout: WAIT });
  assert.deepEqual(await share.evaluate(() => [document.getElementById('file-name').textContent,
    document.querySelector('#preview-content h1').textContent, document.querySelectorAll('#preview-content td').length,
    Boolean(document.getElementById('download'))]), ['shared.md', '分享的笔记', 2, true]);
  await shots(share, 'share');
  assert.deepEqual(shareErrors, []);
  await share.close();

  // Logout: the token goes, and the pages ask for the login again.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#logout')]);
  await page.waitForSelector('#login-form', { timeout: WAIT });
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_token')), null);
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForSelector('#login-form', { timeout: WAIT });

  assert.ok(statics.every(([, status]) => status === 200 || status === 304), JSON.stringify(statics));
  assert.deepEqual(errors, []);
  await page.close();
});

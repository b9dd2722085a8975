// The application as the server mode serves it to a browser, in headless
// chromium: the login, a chat turn, a login that ends mid-session, the share
// page, logout. What the desktop suite covers the same way on both hosts is
// not repeated; this one checks what differs: the embedded files, the login
// token on every call and on the socket, and the desktop's own services
// hidden. The backend is the harness in server mode.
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
  ({ child: harness, base } = await startHarness(['--server']));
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

test('server mode: login, the application with the token on every call, share page, logout', async () => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 800 });
  const errors = watch(page);
  const loaded = [];
  const apiCalls = [];
  page.on('response', (r) => loaded.push([new URL(r.url()).pathname, r.status()]));
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/') && u.pathname !== '/api/vantrel/login') apiCalls.push([u.pathname, r.headers().authorization || '']);
  });
  const sockets = [];
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketCreated', (e) => sockets.push(e.url));

  // Signed out, any page is the login page, its logo and icon loaded.
  await page.goto(base + '/chat', { waitUntil: 'load' });
  await page.waitForSelector('#login-form', { timeout: WAIT });
  await page.waitForFunction(() => document.querySelector('#login-form img').naturalWidth > 0, { timeout: WAIT });
  const icon = await page.$eval('link[rel="icon"]', (l) => l.href);
  assert.equal((await fetch(icon)).status, 200);
  await shots(page, 'login');

  await page.type('#username', USER);
  await page.type('#password', PASSWORD);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
  await page.waitForSelector('#nav #logout:not([hidden])', { timeout: WAIT });
  const token = await page.evaluate(() => localStorage.getItem('ql_token'));
  assert.match(token, /^[0-9a-f]+\.[0-9a-f]{64}$/);

  // A chat turn, its answer in Markdown, over the socket of the page's
  // own host with the token.
  await page.click('#new-chat');
  await page.type('#message', '请给我一个表格');
  await page.click('#send');
  await page.waitForFunction(() => document.getElementById('cancel').disabled &&
                             document.querySelector('#log .msg.agent .text table'), { timeout: WAIT });
  await drawn(page);
  const md = await page.$eval('#log .msg.agent .text', (n) => ({
    h1: n.querySelector('h1')?.textContent,
    rows: n.querySelectorAll('table tr').length,
    keywords: [...n.querySelectorAll('pre code .hljs-keyword')].map((k) => k.textContent),
  }));
  assert.deepEqual(md, { h1: '结果概览', rows: 3, keywords: ['def', 'return'] });
  assert.deepEqual(sockets.map((u) => u.replace(/\?.*/, '')), [base.replace('http:', 'ws:') + '/ws']);
  assert.equal(new URL(sockets[0]).searchParams.get('token'), token);
  await shots(page, 'chat');

  // The desktop's own services are not offered in a browser.
  await page.click('#nav [data-view="about"]');
  await page.waitForSelector('#desktop-only', { timeout: WAIT });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('update-panel').hidden,
    document.getElementById('download-panel').hidden]), [true, true]);

  // Every call of the page carried the stored token.
  assert.ok(apiCalls.length > 3, JSON.stringify(apiCalls));
  assert.deepEqual(apiCalls.filter(([, auth]) => auth !== 'Bearer ' + token), []);

  // A Markdown file shared with a link, opened in a second page.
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

  assert.deepEqual(loaded.filter(([, status]) => status >= 400), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('server mode: a login that ends mid-session covers the page until the user signs in again', async () => {
  const page = await newPage(browser);
  await page.setViewport({ width: 1280, height: 800 });
  const errors = watch(page);
  await page.goto(base + '/login', { waitUntil: 'load' });
  // A wrong password is told, and nothing is stored.
  await page.type('#username', USER);
  await page.type('#password', 'wrong');
  await page.click('#submit');
  await page.waitForFunction(() => document.getElementById('error').textContent !== '', { timeout: WAIT });
  assert.equal(await page.$eval('#error', (n) => n.textContent), '用户名或密码错误');
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_token')), null);

  await page.$eval('#password', (n) => { n.value = ''; });
  await page.type('#password', PASSWORD);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#submit')]);
  await page.waitForSelector('#nav #logout:not([hidden])', { timeout: WAIT });

  // The stored login stops being valid (its proof altered) while the page
  // is open; the page's next call is refused.
  await page.evaluate(() => {
    const t = localStorage.getItem('ql_token');
    localStorage.setItem('ql_token', t.slice(0, -1) + (t.endsWith('0') ? '1' : '0'));
  });
  await page.click('#nav [data-view="sessions"]');
  await page.waitForSelector('#login-expired', { visible: true, timeout: WAIT });
  const notice = await page.evaluate(() => {
    const r = document.getElementById('login-expired').getBoundingClientRect();
    return { title: document.querySelector('#login-expired h1').textContent,
             covers: r.left <= 0 && r.top <= 0 && r.width >= innerWidth && r.height >= innerHeight,
             token: localStorage.getItem('ql_token'), cookie: document.cookie };
  });
  assert.deepEqual(notice, { title: '登录已过期', covers: true, token: null, cookie: '' });
  await shots(page, 'expired');

  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#login-expired button')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.waitForSelector('#login-form', { timeout: WAIT });
  // What the refused calls logged is all the console holds.
  assert.deepEqual(errors.filter((e) => !/401|unauthorized/i.test(e)), []);
  await page.close();
});
